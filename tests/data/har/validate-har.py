#!/usr/bin/env python3
"""Validates HAR files against the HAR 1.2 JSON Schema.

    validate-har.py SCHEMA_DIR FILE...

SCHEMA_DIR holds the har-schema files (har.json and the files it refers to). Prints one line per
file, "valid: FILE" or the first errors found, and exits 1 when any file is invalid.
"""
import json
import pathlib
import sys

import jsonschema


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    schema_dir = pathlib.Path(argv[1])
    store = {}
    for path in schema_dir.glob("*.json"):
        schema = json.loads(path.read_text(encoding="utf-8"))
        store[schema["$id"]] = schema
        store[path.name] = schema
    root = store["har.json#"]
    resolver = jsonschema.RefResolver(base_uri="har.json#", referrer=root, store=store)
    # The formats matter: serverIPAddress is a oneOf between "ipv4" and "ipv6", which only a
    # checker that knows them can tell apart.
    validator = jsonschema.Draft6Validator(root, resolver=resolver,
                                           format_checker=jsonschema.FormatChecker())
    failed = False
    for name in argv[2:]:
        with open(name, encoding="utf-8") as f:
            document = json.load(f)
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
        if errors:
            failed = True
            for error in errors[:20]:
                where = "/".join(str(p) for p in error.absolute_path)
                print(f"invalid: {name}: {where}: {error.message}")
        else:
            print(f"valid: {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
