"""A scripted mail server for the SMTP client's failure cases.

    smtp-fault.py <server cert> <server key> <untrusted cert> <untrusted key> <port file>

A test connects to the control port (written to the port file) and sends one JSON line:
{"tls": false, "certificate": "localhost" or "untrusted", "steps": [...]}. The server answers {"port": N} on a
fresh listening port that takes one connection and runs the steps in order. A step is
{"expect": prefix, "reply": text, "delay": seconds, "action": "close" | "stall" | "starttls"}:
with "expect" it first reads one line, which must start with the prefix (the prefix "<data>"
reads the message data up to its final "." line); then it waits, sends the reply and does the
action. A line that does not match ends the session. When the session ends, the control
connection gets {"lines": [every line received, as text]} and closes.
"""
import asyncio
import json
import os
import ssl
import sys

server_cert, server_key, untrusted_cert, untrusted_key, port_file = sys.argv[1:6]
pairs = {"localhost": (server_cert, server_key), "untrusted": (untrusted_cert, untrusted_key)}


def context(name):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(*pairs[name])
    return ctx


async def run_session(script, reader, writer, lines):
    for step in script.get("steps", []):
        expect = step.get("expect")
        if expect == "<data>":
            while True:
                line = await reader.readline()
                if not line:
                    return
                lines.append(line.decode("utf-8", "replace"))
                if line == b".\r\n":
                    break
        elif expect is not None:
            line = await reader.readline()
            if not line:
                return
            lines.append(line.decode("utf-8", "replace"))
            if not line.startswith(expect.encode()):
                return
        if step.get("delay"):
            await asyncio.sleep(step["delay"])
        if "reply" in step:
            writer.write(step["reply"].encode("utf-8"))
            await writer.drain()
        action = step.get("action")
        if action == "close":
            return
        if action == "stall":
            while True:
                line = await reader.readline()
                if not line:
                    return
                lines.append(line.decode("utf-8", "replace"))
        if action == "starttls":
            await writer.start_tls(context(script.get("certificate", "localhost")))
    # Steps done: log what else arrives until the client goes.
    while True:
        line = await reader.readline()
        if not line:
            return
        lines.append(line.decode("utf-8", "replace"))


async def control(reader, writer):
    script = json.loads(await reader.readline())
    finished = asyncio.get_running_loop().create_future()
    lines = []

    async def session(session_reader, session_writer):
        server.close()
        try:
            # Implicit TLS is started here, so a refused handshake ends the session as well.
            if script.get("tls"):
                await session_writer.start_tls(context(script.get("certificate", "localhost")))
            await run_session(script, session_reader, session_writer, lines)
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
            pass
        finally:
            session_writer.close()
            if not finished.done():
                finished.set_result(None)

    server = await asyncio.start_server(session, "127.0.0.1", 0)
    writer.write((json.dumps({"port": server.sockets[0].getsockname()[1]}) + "\n").encode())
    await writer.drain()
    # The test closing the control connection early ends the wait too.
    closed = asyncio.ensure_future(reader.read())
    await asyncio.wait([finished, closed], return_when=asyncio.FIRST_COMPLETED)
    server.close()
    try:
        writer.write((json.dumps({"lines": lines}) + "\n").encode())
        await writer.drain()
        writer.close()
    except ConnectionError:
        pass


async def main():
    server = await asyncio.start_server(control, "127.0.0.1", 0)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


asyncio.run(main())
