"""python3 -m tarsel batch ...: many image files on a Dask cluster (tarsel.batch)."""
import sys

USAGE = "usage: python3 -m tarsel batch INPUT... -o FOLDER [options]   (python3 -m tarsel batch --help)"


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print(USAGE)
        return 0 if argv else 2
    if argv[0] != "batch":
        print(f"python3 -m tarsel: unknown command \"{argv[0]}\"\n{USAGE}", file=sys.stderr)
        return 2
    from . import batch
    return batch.main(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
