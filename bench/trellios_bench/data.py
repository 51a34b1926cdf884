"""The data set the server is given, the requests of the cases, and the store
file's bytes for servers whose store is written before they start."""

import json
import os

KEY = "c2f1b7e0a94d4e6b8d35f0a1c7e9b246"
ORIGIN = "https://wiki.heim.example"

# The data set: 24 apps, the most the list allows, each on an origin of its own.
APPS = [
    {"id": "notizen", "name": "Notizen", "subtitle": "Gedanken, Listen, Entwürfe",
     "url": "https://notizen.heim.example/", "glyph": "note", "key": "n", "me": "/api/me"},
    {"id": "dateien", "name": "Dateien", "subtitle": "Ablage für die ganze Familie",
     "url": "https://dateien.heim.example/", "glyph": "folder", "key": "d", "me": "/ocs/v2.php/cloud/user"},
    {"id": "fotos", "name": "Fotos", "subtitle": "Alben seit 2009", "url": "https://fotos.heim.example/",
     "glyph": "box", "key": "f", "me": "/api/users/me", "tokenKey": "fotos.accessToken"},
    {"id": "kalender", "name": "Kalender", "subtitle": "Termine, Geburtstage, Müllabfuhr",
     "url": "https://kalender.heim.example/", "glyph": "chip", "key": "k"},
    {"id": "kontakte", "name": "Kontakte", "subtitle": "Adressbuch", "url": "https://kontakte.heim.example/"},
    {"id": "musik", "name": "Musik", "subtitle": "Sammlung und Radio", "url": "https://musik.heim.example:4533/",
     "glyph": "disk", "key": "m", "me": "/rest/ping", "tokenKey": "musik.token"},
    {"id": "kino", "name": "Filme & Serien", "subtitle": "Mediathek im Wohnzimmer",
     "url": "https://kino.heim.example:8096/", "glyph": "box", "key": "v"},
    {"id": "rezepte", "name": "Rezepte", "subtitle": "Was kochen wir heute?", "url": "https://rezepte.heim.example/",
     "glyph": "note"},
    {"id": "geld", "name": "Haushaltsbuch", "subtitle": "Konten, Budgets, Belege", "url": "https://geld.heim.example/",
     "glyph": "chip", "me": "/api/v1/about/user"},
    {"id": "tresor", "name": "Passwörter", "subtitle": "Tresor der Familie", "url": "https://tresor.heim.example/",
     "glyph": "disk", "key": "p"},
    {"id": "wiki", "name": "Wiki", "subtitle": "Anleitungen fürs Haus", "url": "https://wiki.heim.example/",
     "glyph": "globe", "key": "w", "me": "/rest/user"},
    {"id": "code", "name": "Code", "subtitle": "Repositories und Tickets", "url": "https://git.heim.example/",
     "glyph": "chip", "key": "g", "me": "/api/v1/user"},
    {"id": "aufgaben", "name": "Aufgaben", "subtitle": "Einkauf, Haushalt, Projekte",
     "url": "https://aufgaben.heim.example/", "glyph": "note", "key": "a"},
    {"id": "links", "name": "Lesezeichen", "url": "https://links.heim.example/", "glyph": "globe"},
    {"id": "feeds", "name": "Nachrichten", "subtitle": "Feeds und Blogs", "url": "https://feeds.heim.example/",
     "glyph": "globe", "key": "r"},
    {"id": "podcasts", "name": "Podcasts", "url": "https://podcasts.heim.example/", "glyph": "disk"},
    {"id": "buecher", "name": "Bücher", "subtitle": "E-Books und Hörbücher", "url": "https://buecher.heim.example/",
     "glyph": "box", "key": "b"},
    {"id": "haus", "name": "Zuhause", "subtitle": "Licht, Heizung, Sensoren", "url": "https://haus.heim.example:8123/",
     "glyph": "gear", "key": "h", "me": "/api/auth/current_user", "tokenKey": "hassTokens"},
    {"id": "drucker", "name": "Drucker", "subtitle": "Scannen und Drucken", "url": "https://drucker.heim.example:631/",
     "glyph": "box"},
    {"id": "router", "name": "Router", "subtitle": "Netz und WLAN", "url": "https://router.heim.example/",
     "glyph": "gear"},
    {"id": "sicherung", "name": "Sicherung", "subtitle": "Nächtliche Backups", "url": "https://backup.heim.example/",
     "glyph": "disk"},
    {"id": "status", "name": "Monitoring", "subtitle": "Dienste und Temperaturen", "url": "https://status.heim.example/",
     "glyph": "chip", "key": "s"},
    {"id": "chat", "name": "Chat", "subtitle": "Familie und Freunde", "url": "https://chat.heim.example/",
     "glyph": "cloud", "key": "c", "me": "/_matrix/client/v3/account/whoami", "tokenKey": "mx_access_token"},
    {"id": "mail", "name": "Mail", "subtitle": "Webmail", "url": "https://mail.heim.example/", "glyph": "cloud",
     "key": "e"},
]
assert len(APPS) == 24 and len({a["url"].split("/")[2] for a in APPS}) == 24

SETTINGS = {
    "mode": "desktop", "phosphor": "green", "scanlines": "on", "flicker": "off", "glow": "on", "openIn": "tab",
    "weatherBar": "on", "weatherDesk": "on", "weatherCity": "Leipzig", "weatherLat": "51.33962",
    "weatherLon": "12.37129",
}
SETTINGS_BODY = json.dumps(SETTINGS, ensure_ascii=False, separators=(",", ":"))

LABELS = {
    "healthz": "GET /healthz", "index": "GET /", "osjs": "GET /os.js", "apps": "GET /api/apps",
    "preflight": "OPTIONS /api/apps", "weather": "GET /api/weather", "settings": "PUT /api/settings",
}
REQUESTS = {  # case: method, path, headers, body
    "healthz": ("GET", "/healthz", [], ""),
    "index": ("GET", "/", [], ""),
    "osjs": ("GET", "/os.js", [], ""),
    "apps": ("GET", "/api/apps", [("Origin", ORIGIN), ("X-TrelliOS-Key", KEY)], ""),
    "preflight": ("OPTIONS", "/api/apps", [("Origin", ORIGIN), ("Access-Control-Request-Method", "GET"),
                                           ("Access-Control-Request-Headers", "x-trellios-key")], ""),
    "weather": ("GET", "/api/weather", [("X-TrelliOS-Key", KEY)], ""),
    "settings": ("PUT", "/api/settings", [("Content-Type", "application/json")], SETTINGS_BODY),
}
# Headers that nginx makes up itself (or that describe the transfer): not mirrored.
OWN_HEADERS = {"content-type", "content-length", "date", "accept-ranges", "connection", "server", "last-modified",
               "etag", "transfer-encoding", "keep-alive"}


def json_text(value):
    # As the store writes it: raw UTF-8, with <, >, & and U+2028/U+2029 escaped.
    text = json.dumps(value, ensure_ascii=False, indent=2)
    for ch, esc in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e"), ("\u2028", "\\u2028"),
                    ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def encode_store(apps, users):
    """The store file's bytes: members in field order, user and settings keys sorted."""
    order = ["id", "name", "subtitle", "url", "glyph", "key", "me", "tokenKey"]
    always = {"id", "name", "url"}
    out_apps = []
    for a in apps:
        out_apps.append({k: a.get(k, "") for k in order if k in always or a.get(k)})
    out_users = {}
    for sub in sorted(users):
        u = users[sub]
        rec = {}
        if u.get("name"):
            rec["name"] = u["name"]
        if u.get("picture"):
            rec["picture"] = u["picture"]
        if u.get("settings"):
            rec["settings"] = {k: u["settings"][k] for k in sorted(u["settings"])}
        out_users[sub] = rec
    return (json_text({"apps": out_apps, "users": out_users}) + "\n").encode()


FIRST = ["Anna", "Ben", "Clara", "David", "Emma", "Finn", "Greta", "Hannes", "Ida", "Jonas", "Karla", "Leon",
         "Mila", "Noah", "Olga", "Paul", "Rosa", "Samuel", "Thea", "Uwe"]
LAST = ["Albrecht", "Becker", "Dietrich", "Engel", "Fischer", "Graf", "Hoffmann", "Jung", "Krause", "Lange",
        "Meyer", "Neumann", "Otto", "Peters", "Richter", "Schulz", "Vogel", "Weber", "Zimmermann", "Yilmaz"]


def user_set(count, local_settings):
    """count user records: signed-in users with name and picture; with local_settings, one
    of them is "local" with the settings and no one else has any."""
    users = {}
    others = count - 1 if local_settings else count
    for i in range(others):
        sub = "%08x-%04x-4%03x-8%03x-%012x" % ((i * 2654435761) & 0xFFFFFFFF, i & 0xFFFF, i % 4096,
                                              (i * 7) % 4096, i * 40503)
        users[sub] = {"name": f"{FIRST[i % 20]} {LAST[(i // 20) % 20]}",
                      "picture": f"https://id.heim.example/avatar/{sub}.png"}
    if local_settings:
        users["local"] = {"settings": dict(SETTINGS)}
    return users


def make_data_dir(path, store_bytes=None):
    os.makedirs(path, mode=0o700)
    if store_bytes is not None:
        fd = os.open(os.path.join(path, "trellios.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(store_bytes)

