#!/usr/bin/env python3
"""Fails when an include in src/ runs against the layer order of docs/design.md.

    api -> device -> protocol, transport -> log -> platform

A layer includes its own headers and those of the layers below it; protocol and
transport are side by side and do not include each other, except the byte-order
functions, which live with the socket helpers and which the packet code reads and
writes every multi-byte field with. Operating-system headers belong to src/platform
alone. Prints every offending line as file:line and exits 1 if there is one.
"""

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "src"

# What each layer may include besides itself.
BELOW = {
    "api": {"device", "protocol", "transport", "log", "platform"},
    "device": {"protocol", "transport", "log", "platform"},
    "protocol": {"log", "platform"},
    "transport": {"log", "platform"},
    "log": {"platform"},
    "platform": set(),
}
# Single headers a layer may take from beside it, with the reason above.
ALLOWED = {("protocol", "transport/byte_order.h")}
SYSTEM = re.compile(
    r"(windows|winsock2|ws2tcpip|mmsystem|mswsock|sys/.*|unistd|pthread|arpa/.*|netinet/.*|netdb|fcntl|poll|dlfcn)\.h"
)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def problems():
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c"):
            continue
        layer = path.relative_to(SRC).parts[0]
        if layer not in BELOW:
            found.append(f"{path.relative_to(SRC.parent)}: not in a layer of src/ ({', '.join(BELOW)})")
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quote, target = match.groups()
            where = f"{path.relative_to(SRC.parent)}:{number}: {line.strip()}"
            if quote == "<":
                if layer != "platform" and SYSTEM.fullmatch(target):
                    found.append(f"{where}: an operating-system header outside src/platform")
                continue
            target_layer = target.split("/")[0] if "/" in target else None
            if target_layer is None or target_layer == layer or (layer, target) in ALLOWED:
                continue  # the public header, a generated one, or the layer's own
            if target_layer not in BELOW[layer]:
                found.append(f"{where}: {layer} may include only {', '.join(sorted(BELOW[layer])) or 'itself'}")
    return found


def main():
    found = problems()
    for problem in found:
        print(problem)
    if found:
        print("layers: includes against the order api -> device -> protocol, transport -> log -> platform")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
