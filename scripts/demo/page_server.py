"""Serves the sample page on loopback: one HTML page that lists the studies through the service."""

import http.server
import os
import threading

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page", "index.html")


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A browser that drops a connection is not a failure of the page.
        pass


class PageServer:
    """The page on 127.0.0.1 at a port of the system's choosing, until stop(). Its origins go
    into the service's configuration, so it starts first; it names the service's port, set in
    `service_port` once the service has bound it."""

    def __init__(self):
        with open(PAGE, encoding="utf-8") as f:
            template = f.read()
        self.service_port = 0
        page_server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path.split("?")[0] in ("/", "/index.html"):
                    page = template.replace("@SERVICE_PORT@", str(page_server.service_port))
                    self._reply(200, "text/html; charset=utf-8", page.encode("utf-8"))
                else:
                    self._reply(404, "text/plain; charset=utf-8", b"not found\n")

            def _reply(self, status, content_type, body):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, fmt, *args):
                pass

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.origins = ["http://127.0.0.1:%d" % self.port, "http://localhost:%d" % self.port]
        self.url = self.origins[0] + "/"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
