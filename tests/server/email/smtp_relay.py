"""An SMTP relay for tests, on aiosmtpd: python3 smtp_relay.py PORT DIR.

Listens on 127.0.0.1:PORT, prints "READY" once it does, and stores every message it accepts
as DIR/<n>.eml (the envelope's sender and recipients as X-Envelope-From and X-Envelope-To
lines, then the message as received). A recipient whose local part says so is refused:
busy@... with 451 (try again later), nobody@... with 550 (no such user). It runs until it
is sent SIGTERM.
"""
import asyncio
import os
import signal
import sys

from aiosmtpd.controller import Controller


class Store:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0].lower()
        if local == "busy":
            return "451 4.3.0 mailbox busy, try again later"
        if local == "nobody":
            return "550 5.1.1 nobody: no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        head = "X-Envelope-From: %s\r\nX-Envelope-To: %s\r\n" % (
            envelope.mail_from, ",".join(envelope.rcpt_tos))
        path = os.path.join(self.directory, "%d.eml" % self.count)
        with open(path + ".part", "wb") as f:
            f.write(head.encode() + envelope.original_content)
        os.rename(path + ".part", path)
        return "250 Message accepted"


def main():
    port = int(sys.argv[1])
    controller = Controller(Store(sys.argv[2]), hostname="127.0.0.1", port=port)
    controller.start()
    print("READY", flush=True)
    stop = asyncio.Event()
    loop = asyncio.new_event_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.run_until_complete(stop.wait())
    controller.stop()


if __name__ == "__main__":
    main()
