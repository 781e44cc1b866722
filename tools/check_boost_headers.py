"""Shows from the compiler's own record (ninja's dependency log of a finished
build) that every Boost header the build read came from the boost-headers
package, none from the system.
Usage: check_boost_headers.py BUILD_DIR [NINJA]"""

import subprocess
import sys


def boost_headers_read(build_dir: str, ninja: str) -> tuple[int, set[str]]:
    """(object files, every header path under a boost/ directory they read)."""
    out = subprocess.run([ninja, "-C", build_dir, "-t", "deps"], capture_output=True, text=True,
                         check=True).stdout
    objects, headers = 0, set()
    for line in out.splitlines():
        if line and not line.startswith(" "):
            objects += 1
        elif "/boost/" in line:
            headers.add(line.strip())
    return objects, headers


def main(build_dir: str, ninja: str = "ninja") -> int:
    objects, headers = boost_headers_read(build_dir, ninja)
    outside = sorted(h for h in headers if "/boost_headers/include/boost/" not in h)
    for h in outside[:20]:
        print(f"{build_dir}: Boost header not from boost-headers: {h}", file=sys.stderr)
    if not headers:
        print(f"{build_dir}: no Boost header in the dependency log of {objects} objects", file=sys.stderr)
        return 1
    if outside:
        return 1
    root = next(iter(headers)).split("/boost_headers/include/")[0]
    print(f"{build_dir}: {objects} objects read {len(headers)} Boost headers, all from "
          f"{root}/boost_headers/include")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
