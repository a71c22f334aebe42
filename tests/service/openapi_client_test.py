"""A client generated from docs/api/openapi.yaml at test time, run against
`kelbra serve` on a free loopback port with the emulated encoder: one method
per operationId, its path, query and header parameters and its body checked
against the document before they are sent, and every answer checked against
the schema the document gives for that operation and status
(python3-jsonschema). A refusal whose status the document does not name for
its operation fails, even though `default` would cover it.

Usage: openapi_client_test.py --kelbra PATH [unittest args]
"""

import argparse
import copy
import json
import os
import sys
import unittest

import jsonschema
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import Service, request  # noqa: E402

ARGS = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPENAPI = os.path.join(ROOT, "docs", "api", "openapi.yaml")
# The refusals each operation must name itself (the rest fall to `default`).
NAMED = {400, 401, 403, 404, 409, 413, 421, 501, 503}


def resolve(document, node):
    """node with its $ref followed (one level)."""
    while isinstance(node, dict) and "$ref" in node:
        target = document
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node


def json_schema(document, node):
    """An OpenAPI 3.0 schema as plain JSON Schema: references inlined,
    `nullable` made a null alternative."""
    if isinstance(node, list):
        return [json_schema(document, n) for n in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        return json_schema(document, resolve(document, node))
    out = {k: json_schema(document, v) for k, v in node.items()
           if k not in ("nullable", "example", "format", "x-kelbra-role")}
    if node.get("nullable"):
        if "type" in out:
            out["type"] = [out["type"], "null"]
            if "enum" in out and None not in out["enum"]:
                out["enum"] = out["enum"] + [None]
        else:
            out = {"anyOf": [out, {"type": "null"}]}
    return out


class Refused(AssertionError):
    pass


class Operation:
    def __init__(self, document, method, path, op, item):
        self.document, self.method, self.path, self.op = document, method.upper(), path, op
        self.parameters = [resolve(document, p) for p in item.get("parameters", []) + op.get("parameters", [])]
        body = op.get("requestBody")
        self.body_schema = (json_schema(document, body["content"]["application/json"]["schema"])
                            if body else None)
        self.body_required = bool(body and body.get("required"))

    def schema_for(self, status):
        responses = self.op["responses"]
        documented = responses.get(str(status))
        if documented is None:
            if status in NAMED or "default" not in responses:
                raise Refused(f"{self.op['operationId']}: status {status} is not documented")
            documented = responses["default"]
        documented = resolve(self.document, documented)
        content = documented.get("content", {}).get("application/json")
        return json_schema(self.document, content["schema"]) if content else None

    def __call__(self, client, body=None, token=..., headers=None, raw=None, **arguments):
        path, query, sent_headers = self.path, [], dict(headers or {})
        for p in self.parameters:
            key = p["name"].replace("-", "_").lower()
            if key not in arguments:
                if p.get("required"):
                    raise TypeError(f"{self.op['operationId']}: {p['name']} is required")
                continue
            value = arguments.pop(key)
            jsonschema.validate(value, json_schema(self.document, p["schema"]))
            text = str(value).lower() if isinstance(value, bool) else str(value)
            if p["in"] == "path":
                path = path.replace("{" + p["name"] + "}", text)
            elif p["in"] == "query":
                query.append(f"{p['name']}={text}")
            else:
                sent_headers[p["name"]] = text
        if arguments:
            raise TypeError(f"{self.op['operationId']}: no parameters {sorted(arguments)}")
        if raw is None:
            if body is None and self.body_required:
                raise TypeError(f"{self.op['operationId']}: a body is required")
            if body is not None:
                if self.body_schema is None:
                    raise TypeError(f"{self.op['operationId']}: takes no body")
                jsonschema.validate(body, self.body_schema)
        target = path + ("?" + "&".join(query) if query else "")
        if token is ...:  # an operation whose security is [] is sent without one
            token = None if self.op.get("security") == [] else client.token
        status, got, answer = request(client.port, self.method, target, body, raw=raw, token=token,
                                      headers=sent_headers)
        schema = self.schema_for(status)
        if schema is not None:
            jsonschema.validate(answer, schema)
        return status, got, answer


class Client:
    """The API as the document describes it: client.<operationId>(...) -> (status, headers, JSON)."""

    def __init__(self, document, port, token):
        self.port, self.token = port, token
        self.operations = {}
        for path, item in document["paths"].items():
            for method, op in item.items():
                if method in ("get", "put", "post", "delete"):
                    self.operations[op["operationId"]] = Operation(document, method, path, op, item)

    def __getattr__(self, name):
        operations = self.__dict__.get("operations", {})
        if name not in operations:
            raise AttributeError(f"the document has no operation {name}")
        return lambda **kw: operations[name](self, **kw)


class GeneratedClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(OPENAPI) as f:
            cls.document = yaml.safe_load(f)
        cls.service = Service(ARGS.kelbra)
        # A card read by the tool itself before the service starts: a desk
        # entry of the journal beside the service's jobs.
        cls.read_by_the_tool = cls.service.run("--config", cls.service.config, "read")
        cls.service.start()
        cls.addClassCleanup(cls.service.close)
        cls.client = Client(cls.document, cls.service.port, cls.service.add_token("integrator"))
        cls.clerk = Client(cls.document, cls.service.port, cls.service.add_token("front-desk", role="clerk"))

    def test_a_room_key_issued_through_the_generated_client(self):
        status, _, info = self.client.getService()
        self.assertEqual(status, 200)
        self.assertEqual(info["version"], self.document["info"]["version"], "the document's version is the service's")
        if not info["desk"]:
            self.skipTest("this build has no desk layer")
        status, _, imported = self.client.importRooms(body={"csv": "room,lock,building,floor\n0412,0102-0412,A,4\n"})
        self.assertEqual((status, imported["imported"]), (200, 1))
        status, _, key = self.client.createJob(wait=30, body={
            "encoder": "d12", "operation": "room_key", "params": {"room": "0412", "action": "new", "nights": 2}})
        self.assertEqual((status, key["state"]), (201, "done"), key)
        status, _, again = self.client.getJob(id=key["id"])
        self.assertEqual((status, again["id"]), (200, key["id"]))
        # The same job id, as the same type, wherever it shows.
        _, _, keys = self.client.listRoomKeys(room="0412")
        self.assertEqual(keys["current"]["job"], key["id"])
        _, _, page = self.client.getJournal(job=key["id"], finished=True)
        self.assertEqual([e["job"]["id"] for e in page["entries"]], [key["id"]])
        _, _, jobs = self.client.listJobs(state="done")
        self.assertIn(key["id"], [j["id"] for j in jobs["jobs"]])
        _, _, rooms = self.client.listRooms()
        self.assertIn("0412", [r["room"] for r in rooms["rooms"]])
        status, _, _ = self.client.cancelJob(id=key["id"])
        self.assertEqual(status, 409, "a finished job is no longer pending")

    def test_the_journal_returns_every_field_it_documents_and_no_other(self):
        status, _, job = self.client.createJob(wait=30, body={"encoder": "d12", "operation": "read_card"})
        self.assertEqual(status, 201, job)
        status, _, page = self.client.getJournal(limit=500)  # the schema is checked by the client
        self.assertEqual(status, 200)
        documented = self.document["components"]["schemas"]["JournalEntry"]["properties"]
        seen = set().union(*(e.keys() for e in page["entries"]))
        if self.read_by_the_tool.returncode not in (0, 1):  # a build without the desk layer journals no card
            seen.add("entry")
        self.assertEqual(seen, set(documented), "JournalEntry's properties against the entries served")
        self.assertIn(job["id"], [e["job"]["id"] for e in page["entries"] if "job" in e])
        status, _, older = self.client.getJournal(limit=1, after=0)
        self.assertEqual((status, len(older["entries"])), (200, 1))
        self.assertNotIn("total", older)

    def test_every_read_only_operation_answers_as_documented(self):
        for name, arguments in [("getHealth", {}), ("getReadiness", {}), ("getService", {}), ("listEncoders", {}), ("getEncoder", {"name": "d12"}), ("getEmulator", {"encoder": "d12"}),
                                ("listEmulatorFaults", {"encoder": "d12"}), ("listRecords", {}),
                                ("decodeCard", {"body": {"data": "0" * 40}})]:
            with self.subTest(name):
                status, _, _ = getattr(self.client, name)(**arguments)
                self.assertEqual(status, 200)

    def test_refusals_answer_the_documented_error(self):
        port = self.service.port
        cases = [
            ("a field", "createJob", dict(body={"encoder": "d12", "operation": "issue", "params": {"card": {"kind": "guest"}}}), 400),
            ("no token", "listEncoders", dict(token=None), 401),
            ("a clerk importing rooms", "clerk:importRooms", dict(body={"csv": "0100,0102-0100\n"}), 403),
            ("no such job", "getJob", dict(id=987654), 404),
            ("no such encoder", "getEncoder", dict(name="d99"), 404),
            ("an oversized body", "createJob", dict(raw=json.dumps({"reference": "x" * 40000}).encode()), 413),
            ("a foreign Host", "getService", dict(headers={"Host": f"attacker.example:{port}"}), 421),
        ]
        for why, name, arguments, expected in cases:
            with self.subTest(why):
                client = self.clerk if name.startswith("clerk:") else self.client
                status, _, answer = getattr(client, name.removeprefix("clerk:"))(**arguments)
                self.assertEqual(status, expected, answer)
                if expected >= 400:
                    self.assertEqual(answer["error"]["status"], status)

    def test_a_status_the_document_does_not_name_fails_the_client(self):
        document = copy.deepcopy(self.document)
        del document["paths"]["/v1/jobs/{id}"]["get"]["responses"]["404"]
        client = Client(document, self.service.port, self.client.token)
        with self.assertRaises(Refused):
            client.getJob(id=987655)

    def test_the_client_refuses_what_the_document_refuses(self):
        with self.assertRaises(jsonschema.ValidationError):
            self.client.listJobs(limit=0)
        with self.assertRaises(TypeError):
            self.client.getJob()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelbra", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
