#!/usr/bin/python3
# Checks every line of an event stream against its schema: one line on standard output for each
# line that is no JSON object or breaks the schema; exit status 1 when there was any.
import json
import sys

import jsonschema

schema_path, stream_path = sys.argv[1], sys.argv[2]
with open(schema_path, encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
faults = 0
with open(stream_path, encoding="utf-8") as f:
    for number, line in enumerate(f, 1):
        try:
            event = json.loads(line)
        except ValueError as e:
            print(f"line {number}: not JSON: {e}")
            faults += 1
            continue
        for error in validator.iter_errors(event):
            print(f"line {number}: {error.message}")
            faults += 1
sys.exit(1 if faults else 0)
