#!/usr/bin/python3
"""SMTP server with implicit TLS for the test suite.

Listens on 127.0.0.1 on the given port, or on one of the system's choosing,
and prints "ready <port>" once it accepts connections. For every connection
that ends it prints one JSON line: the commands it saw (AUTH with its
mechanism only), whether the login succeeded, and the message it received,
raw and as Python's email package reads it. It ends when its standard input
closes.

Modes:
  normal        AUTH PLAIN and LOGIN, the given user and password only
  login-only    AUTH LOGIN only
  refuse-login  every login is refused
  no-auth       no AUTH offered
  refuse-ehlo   EHLO is refused (and, after HELO, no AUTH can be offered)
  refuse-rcpt   every recipient is refused
  defer-first   the first message is refused for now (451), later ones taken
  refuse-message  every message is refused for good (554)
  mute          completes the TLS handshake, then says nothing
  garbage       greets with a line that is no SMTP reply
  long-line     greets with a line of 100000 characters
  endless-reply greets with a reply of 100000 continuation lines
The record also holds the host name that the client sent as SNI, and the
reply to the message.
"""
import argparse
import asyncio
import email
import email.header
import email.policy
import json
import logging
import ssl
import sys
import weakref
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

args = None
messages_seen = 0
sni_names = weakref.WeakKeyDictionary()


def remember_sni(ssl_object, server_name, context):
    sni_names[ssl_object] = server_name


class Babbler(asyncio.Protocol):
    """Says one thing after the handshake, then nothing."""

    def connection_made(self, transport):
        if args.mode == "garbage":
            transport.write(b"hello there\r\n")
        elif args.mode == "long-line":
            transport.write(b"220 " + b"x" * 100000 + b"\r\n")
        elif args.mode == "endless-reply":
            transport.write(b"220-more\r\n" * 100000)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if args.mode == "refuse-rcpt":
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.content
        record = server.record
        record["mail_from"] = envelope.mail_from
        record["rcpt_tos"] = list(envelope.rcpt_tos)
        record["message"] = raw.decode("latin-1")
        parsed = email.message_from_bytes(raw, policy=email.policy.compat32)
        record["header_names"] = [name for name, _ in parsed.items()]
        record["content_type"] = parsed.get("Content-Type")
        record["multipart"] = parsed.is_multipart()
        subject = parsed.get("Subject")
        record["subject"] = (str(email.header.make_header(email.header.decode_header(subject)))
                             if subject is not None else None)
        record["from"] = parsed.get("From")
        body = parsed.get_payload(decode=True)
        record["body"] = body.decode("utf-8") if body is not None else None
        global messages_seen
        messages_seen += 1
        if args.mode == "defer-first" and messages_seen == 1:
            record["reply"] = "451 4.3.0 try again later"
        elif args.mode == "refuse-message":
            record["reply"] = "554 5.6.0 message refused"
        else:
            record["reply"] = "250 OK queued"
        return record["reply"]


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (args.mode not in ("refuse-login", "echo-login")
          and isinstance(auth_data, LoginPassword)
          and auth_data.login == args.user.encode()
          and auth_data.password == args.password.encode())
    server.record["login"] = ok
    if args.mode == "echo-login":
        # A server that repeats what it was sent in its refusal.
        sent = auth_data.login.decode() + " " + auth_data.password.decode()
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 login refused for " + sent)
    # Not "handled": the server then sends its 535 reply itself.
    return AuthResult(success=ok, handled=False)


class RecordingSMTP(SMTP):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.record = {"commands": [], "login": False, "message": None, "sni": None}

    def connection_made(self, transport):
        ssl_object = transport.get_extra_info("ssl_object")
        self.record["sni"] = sni_names.get(ssl_object)
        super().connection_made(transport)

    def connection_lost(self, error):
        print(json.dumps(self.record), flush=True)
        super().connection_lost(error)

    async def smtp_EHLO(self, arg):
        self.record["commands"].append("EHLO")
        if args.mode == "refuse-ehlo":
            await self.push("502 5.5.2 EHLO not implemented")
            return
        await super().smtp_EHLO(arg)

    async def smtp_AUTH(self, arg):
        self.record["commands"].append("AUTH " + (arg or "").split(" ")[0].upper())
        await super().smtp_AUTH(arg)


def _recorded(name):
    async def method(self, arg):
        self.record["commands"].append(name)
        await getattr(SMTP, "smtp_" + name)(self, arg)
    return method


for _name in ("HELO", "MAIL", "RCPT", "DATA", "QUIT", "RSET", "NOOP"):
    setattr(RecordingSMTP, "smtp_" + _name, _recorded(_name))


def make_protocol(loop):
    if args.mode == "mute":
        return asyncio.Protocol()
    if args.mode in ("garbage", "long-line", "endless-reply"):
        return Babbler()
    options = dict(hostname="localhost", loop=loop)
    if args.mode == "no-auth":
        # AUTH is offered only after STARTTLS then, which is never offered.
        options.update(auth_require_tls=True)
    else:
        options.update(auth_require_tls=False, auth_required=True, authenticator=authenticator)
    if args.mode == "login-only":
        options.update(auth_exclude_mechanism=["PLAIN"])
    return RecordingSMTP(Handler(), **options)


async def main():
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    context.sni_callback = remember_sni
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: make_protocol(loop), "127.0.0.1", args.port,
                                      ssl=context)
    print("ready", server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="reporter")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    # The test's output should show failures, not aiosmtpd's advice.
    warnings.simplefilter("ignore")
    logging.disable(logging.WARNING)
    asyncio.run(main())
