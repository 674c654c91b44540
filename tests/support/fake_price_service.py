#!/usr/bin/python3
"""A stand-in price guide on 127.0.0.1 for trying the price flows by hand.

GET /api/product?t=TOKEN&q=QUERY answers a made-up product whose prices (in
US cents) follow from the query text, so the same card always gets the same
price. Queries containing "nothing" find no product. --delay slows every
answer down. Prints "READY <port>" and runs until killed.
"""

import argparse
import hashlib
import json
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


def prices_for(query):
    seed = int(hashlib.sha1(query.encode("utf-8")).hexdigest()[:8], 16)
    base = 150 + seed % 9000
    return {
        "loose-price": base,
        "cib-price": base * 2,
        "new-price": base * 3,
        "graded-price": base * 5,
        "manual-only-price": base * 9,
    }


class Handler(BaseHTTPRequestHandler):
    delay = 0.0

    def do_GET(self):
        url = urlparse(self.path)
        args = parse_qs(url.query)
        if url.path != "/api/product" or not args.get("t"):
            self.send_response(400)
            self.end_headers()
            return
        time.sleep(self.delay)
        query = args.get("q", [""])[0]
        if "nothing" in query.lower():
            body = {"status": "error", "error-message": "No product found"}
        else:
            body = {"status": "success", "product-name": query, **prices_for(query)}
        data = json.dumps(body).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--delay", type=float, default=0.0)
    options = parser.parse_args()
    Handler.delay = options.delay
    server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    print(f"READY {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
