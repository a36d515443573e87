#!/usr/bin/python3
"""Types commands into a devbox job's terminal through the development platform and prints
what the shell answers.

    terminal_client.py http://127.0.0.1:PORT JOB_ID --type 'echo hi-$((6*7))' --until 'hi-42'

It opens GET /admin/jobs/JOB_ID/terminal (a WebSocket the platform bridges to the agent's
tunnel), sets the window size, waits for the shell's first output, types each --type text
followed by Enter (after the shell has been quiet for half a second, so that each command's
output follows its own line), reads until the --until pattern (a regular expression) appears in the
output after the last command was typed, prints the transcript without terminal control
sequences (--raw keeps them) and exits 0. It exits 1 when the platform refuses the terminal,
the terminal closes, or the pattern does not appear within --timeout seconds.

Terminal framing: client messages "0" + input or "1" + {"columns", "rows"}; server messages
"0" + output.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import re
import sys

import aiohttp

CONTROL = re.compile(rb"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>]")


def clean(data: bytes) -> str:
    """The transcript as a person reads it: control sequences removed, and each line as a
    terminal would show it (a carriage return goes back to the line's start, a backspace
    one column back; later text overwrites earlier text)."""
    text = CONTROL.sub(b"", data).replace(b"\r\n", b"\n").decode("utf-8", errors="replace")
    lines = []
    for raw in text.split("\n"):
        line: list[str] = []
        col = 0
        for ch in raw:
            if ch == "\r":
                col = 0
            elif ch == "\b":
                col = max(0, col - 1)
            elif ch == "\x07" or (ch < " " and ch != "\t"):
                continue
            else:
                if col < len(line):
                    line[col] = ch
                else:
                    line.append(ch)
                col += 1
        lines.append("".join(line).rstrip())
    return "\n".join(lines)


async def session(url: str, job_id: str, commands: list[str], until: re.Pattern | None,
                  timeout: float) -> tuple[int, bytes, str]:
    """(exit code, raw output, error text)."""
    ws_base = "ws://" + url.split("://", 1)[1].rstrip("/")
    output = bytearray()
    loop = asyncio.get_running_loop()
    async with aiohttp.ClientSession(trust_env=False) as http:
        try:
            ws = await http.ws_connect(f"{ws_base}/admin/jobs/{job_id}/terminal?timeout={timeout:g}",
                                       max_msg_size=64 << 20, timeout=timeout + 10)
        except aiohttp.WSServerHandshakeError as exc:
            # A plain GET of the same route tells why (it offers nothing to the agent).
            reason = ""
            try:
                async with http.get(f"{url.rstrip('/')}/admin/jobs/{job_id}/terminal") as resp:
                    if resp.status != 400:
                        reason = ": " + (await resp.json()).get("error", "")
            except (aiohttp.ClientError, ValueError):
                pass
            return 1, b"", f"the platform refused the terminal: HTTP {exc.status}{reason}"
        except aiohttp.ClientError as exc:
            return 1, b"", f"cannot open the terminal: {exc}"
        try:
            await ws.send_bytes(b"1" + json.dumps({"columns": 100, "rows": 30}).encode())
            deadline = loop.time() + timeout

            async def read_until(check) -> str:
                while not check():
                    left = deadline - loop.time()
                    if left <= 0:
                        return "timed out"
                    try:
                        msg = await ws.receive(timeout=left)
                    except asyncio.TimeoutError:
                        return "timed out"
                    if msg.type not in (aiohttp.WSMsgType.BINARY, aiohttp.WSMsgType.TEXT):
                        return "the terminal closed"
                    data = msg.data if isinstance(msg.data, bytes) else msg.data.encode()
                    if data[:1] == b"0":
                        output.extend(data[1:])
                return ""

            async def settle(quiet: float = 0.5) -> None:
                """Reads until the shell has been quiet for `quiet` seconds (or time is up)."""
                while loop.time() < deadline:
                    try:
                        msg = await ws.receive(timeout=min(quiet, max(0.01, deadline - loop.time())))
                    except asyncio.TimeoutError:
                        return
                    if msg.type not in (aiohttp.WSMsgType.BINARY, aiohttp.WSMsgType.TEXT):
                        return
                    data = msg.data if isinstance(msg.data, bytes) else msg.data.encode()
                    if data[:1] == b"0":
                        output.extend(data[1:])

            error = await read_until(lambda: len(output) > 0)  # the shell's first prompt
            if error:
                return 1, bytes(output), error + " before the shell's first output"
            await settle()
            mark = 0
            for i, command in enumerate(commands):
                if i:
                    await settle()  # the previous command's output, then the prompt
                mark = len(output)
                await ws.send_bytes(b"0" + command.encode() + b"\r")
            if until is not None:
                error = await read_until(lambda: until.search(clean(bytes(output[mark:]))) is not None)
                if error:
                    return 1, bytes(output), f"{error} before {until.pattern!r} appeared"
            else:
                await asyncio.sleep(0.5)
        finally:
            await ws.close()
    return 0, bytes(output), ""


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description="Type commands into a devbox job's terminal.")
    p.add_argument("url", help="the development platform, http://127.0.0.1:PORT")
    p.add_argument("job_id")
    p.add_argument("--type", dest="commands", action="append", default=[],
                   help="a command line to type (repeatable)")
    p.add_argument("--until", default=None, help="regular expression that ends the session")
    p.add_argument("--timeout", type=float, default=60.0)
    p.add_argument("--raw", action="store_true", help="print the output as received")
    args = p.parse_args(argv)
    until = re.compile(args.until) if args.until else None
    code, output, error = asyncio.run(session(args.url, args.job_id, args.commands, until,
                                              args.timeout))
    if args.raw:
        sys.stdout.buffer.write(output)
    else:
        sys.stdout.write(clean(output))
    sys.stdout.write("\n")
    sys.stdout.flush()
    if error:
        print(f"terminal_client: {error}", file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())
