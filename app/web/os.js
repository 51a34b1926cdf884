// TrelliOS desktop client.
"use strict";
