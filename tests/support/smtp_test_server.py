#!/usr/bin/python3
"""A throwaway SMTP server on 127.0.0.1 for the e-mail tests.

Listens on a free port, offers STARTTLS (unless --no-starttls) and requires
AUTH. Prints "READY <port>" once it accepts connections and stops when its
standard input closes. Into --record it writes:
  ca.pem            the CA that signed the server certificate
  events.jsonl      one line per AUTH command, login check and QUIT
  messages/N.json   each accepted message: envelope, raw data, parsed view
"""

import argparse
import base64
import email
import email.policy
import json
import os
import ssl
import subprocess
import sys
import logging
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, TLSSetupException


def run_openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder, san):
    """A fresh CA and a server certificate it signs, valid for `san`."""
    run_openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=TORVA test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    run_openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=TORVA test server", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w", encoding="ascii") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run_openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2",
                "-extfile", "server.ext", cwd=folder)


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        self.messages = os.path.join(folder, "messages")
        os.makedirs(self.messages, exist_ok=True)
        self.lock = threading.Lock()
        self.count = 0

    def event(self, **fields):
        with self.lock, open(os.path.join(self.folder, "events.jsonl"), "a",
                             encoding="utf-8") as f:
            f.write(json.dumps(fields) + "\n")

    def message(self, record):
        with self.lock:
            self.count += 1
            path = os.path.join(self.messages, f"{self.count}.json")
            # Written whole before the 250 reply, so the client never sees a partial file.
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                json.dump(record, f)
            os.replace(path + ".tmp", path)


def parsed_view(raw):
    """What a standard mail reader makes of the message."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    view = {
        "header_names": list(msg.keys()),
        "subject": str(msg["Subject"]) if "Subject" in msg else None,
        "from": str(msg["From"]) if "From" in msg else None,
        "to": str(msg["To"]) if "To" in msg else None,
        "content_type": msg.get_content_type(),
        "charset": msg.get_content_charset(),
        "multipart": msg.is_multipart(),
        "defects": [type(d).__name__ for d in msg.defects],
        "body": None,
    }
    for name in msg.keys():
        view["defects"] += [type(d).__name__ for d in msg[name].defects]
    if not msg.is_multipart():
        view["body"] = msg.get_content()
    return view


class Handler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "tls": session.ssl is not None,
            "raw_b64": base64.b64encode(raw).decode("ascii"),
        }
        try:
            record["parsed"] = parsed_view(raw)
        except Exception as err:  # the test reports it instead of a hang
            record["parse_error"] = repr(err)
        self.recorder.message(record)
        return "250 OK"


class RecordingSMTP(SMTP):
    """Notes every AUTH command, also those refused before any check, and QUIT."""

    def __init__(self, handler, recorder, **kwargs):
        super().__init__(handler, **kwargs)
        self._recorder = recorder

    async def smtp_AUTH(self, arg):
        # Only the mechanism: the rest may carry credentials.
        mechanism = arg.split()[0] if arg else ""
        self._recorder.event(event="AUTH", mechanism=mechanism,
                             tls=self._tls_protocol is not None)
        await super().smtp_AUTH(arg)

    async def smtp_QUIT(self, arg):
        self._recorder.event(event="QUIT")
        await super().smtp_QUIT(arg)


class FreePortController(Controller):
    """Binds port 0 and learns the real port before the start-up probe."""

    def __init__(self, handler, recorder, **kwargs):
        super().__init__(handler, **kwargs)
        self._recorder = recorder

    def factory(self):
        return RecordingSMTP(self.handler, self._recorder, **self.SMTP_kwargs)

    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--no-starttls", action="store_true")
    parser.add_argument("--user", default="counter@torva.test")
    parser.add_argument("--password", default="")
    parser.add_argument("--cert-san", default="DNS:localhost,IP:127.0.0.1")
    args = parser.parse_args()
    # aiosmtpd itself touches its own deprecated attribute on every login.
    # The refused handshakes are what some tests are after, not server trouble.
    logging.getLogger("mail.log").addFilter(
        lambda rec: "login_data is deprecated" not in rec.getMessage()
        and not (rec.exc_info and isinstance(rec.exc_info[1], TLSSetupException)))

    recorder = Recorder(args.record)
    user = args.user.encode()
    password = args.password.encode()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == user and auth_data.password == password
        recorder.event(event="login", mechanism=mechanism,
                       login=auth_data.login.decode(errors="replace"), success=ok)
        # handled=False lets the server send the 535 itself; otherwise it hangs.
        return AuthResult(success=ok, handled=False)

    smtp_args = {
        "hostname": "127.0.0.1",
        "port": 0,
        "auth_required": True,
        "authenticator": authenticator,
        "server_hostname": "torva-test-smtp",
    }
    tls_dir = os.path.join(args.record, "tls")
    os.makedirs(tls_dir, exist_ok=True)
    make_certificates(tls_dir, args.cert_san)
    os.replace(os.path.join(tls_dir, "ca.pem"), os.path.join(args.record, "ca.pem"))
    if not args.no_starttls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(tls_dir, "server.pem"),
                            os.path.join(tls_dir, "server.key"))
        smtp_args["tls_context"] = ctx
        smtp_args["require_starttls"] = True

    controller = FreePortController(Handler(recorder), recorder, **smtp_args)
    controller.start()
    print(f"READY {controller.port}", flush=True)
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
