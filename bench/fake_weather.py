#!/usr/bin/env python3
"""A small stand-in for the forecast and place search services, on loopback.

Binds 127.0.0.1 port 0 and prints the port as its first line on standard
output, then serves until it is ended:

  GET /v1/forecast?...  a fixed current-weather answer
  GET /v1/search?...    one place (Leipzig)
  GET /count            how many forecast and search requests it has answered

Standard library only.
"""

import http.server
import sys
import threading

FORECAST = (b'{"latitude":51.34,"longitude":12.38,"generationtime_ms":0.03,"utc_offset_seconds":3600,'
            b'"timezone":"Europe/Berlin","current_units":{"time":"iso8601","interval":"seconds",'
            b'"temperature_2m":"\xc2\xb0C","weather_code":"wmo code"},'
            b'"current":{"time":"2025-03-14T09:15","interval":900,"temperature_2m":7.3,"weather_code":61}}')
SEARCH = (b'{"results":[{"id":2879139,"name":"Leipzig","latitude":51.33962,"longitude":12.37129,'
          b'"country":"Deutschland","admin1":"Sachsen"}]}')

lock = threading.Lock()
answered = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        global answered
        if self.path == "/count":
            with lock:
                status, body = 200, str(answered).encode()
        else:
            if self.path.startswith("/v1/forecast?"):
                status, body = 200, FORECAST
            elif self.path.startswith("/v1/search?"):
                status, body = 200, SEARCH
            else:
                status, body = 404, b"{}"
            with lock:
                answered += 1
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
