// TrelliBar: the desktop's top bar for other web apps.
"use strict";
