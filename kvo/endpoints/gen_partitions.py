#!/usr/bin/python3
"""Writes the compiled-in endpoint table (C++) from partitions.json.

usage: gen_partitions.py partitions.json out.cpp

The data is checked before anything is written, so that a broken row fails the
build instead of a lookup at run time.
"""
import json
import re
import sys

PARTITION_KEYS = {"partition", "partitionName", "dnsSuffix", "regionRegex", "defaults", "regions",
                  "services"}
SERVICE_KEYS = {"partitionEndpoint", "isRegionalized", "defaults", "endpoints"}
ENDPOINT_KEYS = {"hostname", "protocols", "credentialScope", "dualStack", "dualStackHostname",
                 "signatureVersions", "sslCommonName"}
PLACEHOLDER = re.compile(r"\{[^}]*\}")
KNOWN_PLACEHOLDERS = {"{service}", "{region}", "{dnsSuffix}"}
HOST = re.compile(r"^[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$")


def fail(where, why):
    sys.exit("partitions: %s: %s" % (where, why))


def unique_object(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            fail(k, "key given twice")
        seen[k] = v
    return seen


def check_keys(where, obj, allowed):
    if not isinstance(obj, dict):
        fail(where, "not an object")
    extra = set(obj) - allowed
    if extra:
        fail(where, "unknown keys %s" % sorted(extra))


def check_host(where, text, templates):
    for p in PLACEHOLDER.findall(text):
        if not templates or p not in KNOWN_PLACEHOLDERS:
            fail(where, "placeholder %s not allowed here" % p)
    if not HOST.match(PLACEHOLDER.sub("x", text)):
        fail(where, "not a host name: %r" % text)


def check_endpoint(where, e, templates):
    check_keys(where, e, ENDPOINT_KEYS)
    if "hostname" in e:
        check_host(where, e["hostname"], templates)
    if "dualStackHostname" in e:
        check_host(where, e["dualStackHostname"], templates)
    for k in ("protocols", "signatureVersions"):
        if k in e and (not isinstance(e[k], list) or not e[k]):
            fail(where, "%s must be a non-empty list" % k)
    for p in e.get("protocols", []):
        if p not in ("http", "https"):
            fail(where, "unknown protocol %r" % p)
    check_keys(where + ".credentialScope", e.get("credentialScope", {}), {"region", "service"})


def check(doc):
    parts = doc.get("partitions")
    if not isinstance(parts, list) or len(parts) != 3:
        fail("partitions", "exactly three partitions are expected")
    for p in parts:
        check_keys("partition", p, PARTITION_KEYS)
        pid = p["partition"]
        if not pid or not p["dnsSuffix"]:
            fail(pid, "identifier and DNS suffix are required")
        pattern = p["regionRegex"]
        if not (pattern.startswith("^") and pattern.endswith("$")):
            fail(pid, "the region pattern must be anchored at both ends")
        regex = re.compile(pattern)
        if not p["regions"]:
            fail(pid, "no regions")
        for r, info in p["regions"].items():
            if not regex.match(r):
                fail(pid, "region %s does not match the partition's pattern" % r)
            if not info.get("description"):
                fail(pid + "." + r, "no description")
        check_endpoint(pid + ".defaults", p["defaults"], True)
        for sid, s in p["services"].items():
            where = pid + "." + sid
            check_keys(where, s, SERVICE_KEYS)
            merged = dict(s.get("defaults", {}))
            check_endpoint(where + ".defaults", merged, True)
            for key, e in s["endpoints"].items():
                check_endpoint("%s[%s]" % (where, key), e, False)
                both = dict(merged)
                both.update(e)
                if both.get("dualStack") and not both.get("dualStackHostname"):
                    fail("%s[%s]" % (where, key), "dual stack without a dual-stack host")
            if s.get("isRegionalized") is False and s.get("partitionEndpoint") and \
                    s["partitionEndpoint"] not in s["endpoints"]:
                fail(where, "partition endpoint without an entry")
    meta = parts[0]["services"].get("qovmetadata")
    if not meta or meta.get("isRegionalized") is not False:
        fail("qovmetadata", "the first partition must have it, not regionalized")
    entry = dict(meta.get("defaults", {}))
    entry.update(meta["endpoints"].get(meta.get("partitionEndpoint", ""), {}))
    if not entry.get("hostname", "").endswith("/latest") or entry.get("protocols") != ["http"]:
        fail("qovmetadata", "the partition-wide entry must be plain HTTP to a host with /latest")


def lit(s):
    if not s.isascii():
        fail(s, "non-ASCII text")
    return json.dumps(s)


def strings(lst):
    return "{" + ", ".join(lit(x) for x in lst) + "}"


def endpoint_body(var, e):
    out = []
    if "hostname" in e:
        out.append("%s.Hostname = %s;" % (var, lit(e["hostname"])))
    if "protocols" in e:
        out.append("%s.Protocols = %s;" % (var, strings(e["protocols"])))
    scope = e.get("credentialScope", {})
    if scope.get("region"):
        out.append("%s.CredentialScope.Region = %s;" % (var, lit(scope["region"])))
    if scope.get("service"):
        out.append("%s.CredentialScope.Service = %s;" % (var, lit(scope["service"])))
    if "dualStack" in e:
        out.append("%s.HasDualStack.value = boxedBool::%s;" %
                   (var, "kTrue" if e["dualStack"] else "kFalse"))
    if "dualStackHostname" in e:
        out.append("%s.DualStackHostname = %s;" % (var, lit(e["dualStackHostname"])))
    if "signatureVersions" in e:
        out.append("%s.SignatureVersions = %s;" % (var, strings(e["signatureVersions"])))
    if "sslCommonName" in e:
        out.append("%s.SSLCommonName = %s;" % (var, lit(e["sslCommonName"])))
    return out


def generate(doc):
    lines = [
        "// Generated from kvo/endpoints/partitions.json by gen_partitions.py; do not edit.",
        '#include "kvo/endpoints/endpoints.h"',
        "",
        "namespace kvo::endpoints {",
        "",
    ]
    for i, p in enumerate(doc["partitions"], 1):
        lines += [
            "regionRegex compileRegionPattern%d() {" % i,
            "  return regionRegex::Compile(%s);" % lit(p["regionRegex"]),
            "}",
            "",
        ]
    lines += ["namespace {", ""]
    for i, p in enumerate(doc["partitions"], 1):
        lines += ["partition partition%d() {" % i, "  partition p;"]
        lines.append("  p.ID = %s;" % lit(p["partition"]))
        lines.append("  p.Name = %s;" % lit(p["partitionName"]))
        lines.append("  p.DNSSuffix = %s;" % lit(p["dnsSuffix"]))
        lines.append("  p.RegionRegex = compileRegionPattern%d();" % i)
        lines += ["  " + l for l in endpoint_body("p.Defaults", p["defaults"])]
        for r in sorted(p["regions"]):
            lines.append("  p.Regions.emplace(%s, region{%s});" %
                         (lit(r), lit(p["regions"][r]["description"])))
        for sid in sorted(p["services"]):
            s = p["services"][sid]
            lines.append("  {")
            lines.append("    service s;")
            if s.get("partitionEndpoint"):
                lines.append("    s.PartitionEndpoint = %s;" % lit(s["partitionEndpoint"]))
            if "isRegionalized" in s:
                lines.append("    s.IsRegionalized.value = boxedBool::%s;" %
                             ("kTrue" if s["isRegionalized"] else "kFalse"))
            lines += ["    " + l for l in endpoint_body("s.Defaults", s.get("defaults", {}))]
            for key in sorted(s["endpoints"]):
                body = endpoint_body("e", s["endpoints"][key])
                if not body:
                    lines.append("    s.Endpoints.emplace(%s, endpoint{});" % lit(key))
                    continue
                lines.append("    {")
                lines.append("      endpoint e;")
                lines += ["      " + l for l in body]
                lines.append("      s.Endpoints.emplace(%s, std::move(e));" % lit(key))
                lines.append("    }")
            lines.append("    p.Services.emplace(%s, std::move(s));" % lit(sid))
            lines.append("  }")
        lines += ["  return p;", "}", ""]
    lines += ["}  // namespace", "", "partitions buildBuiltinPartitions() {",
              "  std::vector<partition> list;"]
    for i in range(1, len(doc["partitions"]) + 1):
        lines.append("  list.push_back(partition%d());" % i)
    lines += ["  return partitions(std::move(list));", "}", "", "}  // namespace kvo::endpoints", ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f, object_pairs_hook=unique_object)
    check(doc)
    text = generate(doc)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
