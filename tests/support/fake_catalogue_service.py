#!/usr/bin/env python3
"""A stand-in card catalogue on 127.0.0.1 for trying the Sync page by hand.

    fake_catalogue_service.py --port 8765
    SCRYDEX_BASE_URL=http://127.0.0.1:8765/pokemon/v1 \
    SCRYDEX_ONEPIECE_BASE_URL=http://127.0.0.1:8765/onepiece/v1 \
    SCRYDEX_API_KEY=demo ./build/torva

It serves a few made-up Pokemon and One Piece sets with paged answers
("page", "page_size", "data") and refuses requests without an X-Api-Key.
"""

import argparse
import json
import re
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

RARITIES = ["Common", "Uncommon", "Rare", "Rare Holo", "Rare Holo V", "Double Rare"]
NAMES = ["Sprout", "Ember Fox", "Tide Pup", "Volt Mouse", "Stone Golem", "Mist Owl", "Gale Hawk", "Frost Cub"]


def pokemon_data():
    sets = [
        ("dm1", "Demo Base", "2023/03/31", 40, 36),
        ("dm2", "Demo Tides", "2023-08-11", 60, 54),
        ("dm3", "Demo Storms", "2024/01/26", 120, 110),
        ("dm4", "Demo Eclipse", None, 25, 25),
    ]
    expansions, cards = [], {}
    for sid, name, date, total, printed in sets:
        expansions.append({"id": sid, "name": name, "series": "Demo", "total": total,
                           "printed_total": printed, "release_date": date,
                           "logo": f"https://img.example/{sid}/logo.png",
                           "symbol": f"https://img.example/{sid}/symbol.png"})
        cards[sid] = [{
            "id": f"{sid}-{n}", "name": NAMES[n % len(NAMES)] + (" ex" if n % 9 == 0 else ""),
            "number": str(n), "rarity": RARITIES[n % len(RARITIES)],
            "images": [{"type": "front", "small": f"https://img.example/{sid}/{n}.png",
                        "large": f"https://img.example/{sid}/{n}_hires.png"}],
        } for n in range(1, total + 1)]
    return expansions, cards


def one_piece_data():
    expansions = [{"id": "OP90", "name": "Demo Voyage", "total": 6, "release_date": "2024-05-24"}]
    cards = {"OP90": []}
    for n in range(1, 7):
        cid = f"OP90-{n:03d}"
        card = {"id": cid, "name": f"Captain {n}", "number": cid,
                "rarity": "Leader" if n == 1 else ("Rare" if n % 2 else "Common"),
                "images": [{"type": "front", "small": f"https://img.example/onepiece/{cid}/s.png"}]}
        if n == 1:
            card["variants"] = [
                {"name": "normal", "images": [{"type": "front", "small": f"https://img.example/onepiece/{cid}/s.png"}]},
                {"name": "altArt", "images": [{"type": "front", "small": f"https://img.example/onepiece/{cid}_p1/s.png"}],
                 "prices": [{"market": 12.5}]},
            ]
        cards["OP90"].append(card)
    return expansions, cards


GAMES = {"pokemon": pokemon_data(), "onepiece": one_piece_data()}


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        if not self.headers.get("X-Api-Key"):
            return self.answer(401, {"error": "missing key"})
        url = urlparse(self.path)
        query = parse_qs(url.query)
        m = re.fullmatch(r"/(pokemon|onepiece)/v1/expansions(?:/([^/]+)/cards)?", url.path)
        if not m:
            return self.answer(404, {"error": "not found"})
        expansions, cards = GAMES[m.group(1)]
        items = expansions if m.group(2) is None else cards.get(m.group(2))
        if items is None:
            return self.answer(404, {"error": "no such expansion"})
        page = int(query.get("page", ["1"])[0])
        size = int(query.get("page_size", ["100"])[0])
        self.answer(200, {"data": items[(page - 1) * size: page * size], "page": page, "page_size": size,
                          "total_count": len(items)})

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=8765)
    args = parser.parse_args()
    ThreadingHTTPServer(("127.0.0.1", args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
