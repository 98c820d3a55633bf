#!/usr/bin/env python3
"""template_package_broker_prepare_local_v2 in both modes, save-as, the
dependency merge and the preview of a skill dependency from the staged local
template through one `invoke --wait-ready --script` process against the
stand-in: the staged package of a local template, a candidate with
attachments the page was granted, every refusal, no work area left behind
and no package staged by a preview. The page never calls save-as or the
merge; this harness does."""

import hashlib
import json
import os
import sys
import tempfile
import unicodedata

from invoke_calls import plain_env, report, run_script

IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
MANIFEST = json.dumps({"schema_version": 1, "dependencies": []})
TRANSACTION = ".template-authoring-transaction.json"
LOCAL_ONLY = ("manifest.json", "template-local-metadata.json", "template-import-receipt.json")
ATTACHMENT = b"attached bytes\n"
DIGEST = hashlib.sha256(ATTACHMENT).hexdigest()
SKILL_MANIFEST = json.dumps({"schema_version": 1, "dependencies": [
    {"id": "dep_skill_a", "kind": "skill", "display_name": "Alpha"}]})
SKILL_PATH = "dependencies/dep_skill_a/SKILL.md"
SKILL_TEXT = ("# Alpha!\n" + "技能 – ünïcode 😀 line\n" * 5000).encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data if isinstance(data, bytes) else data.encode())


def seed(root, picked, outside):
    for template in ("local", "txn", "marked", "copy", "copy_txn", "copy_marked", "bare"):
        write(f"{root}/{template}/TEMPLATE.md", f"# {template}\n")
        if template != "bare":
            write(f"{root}/{template}/template-dependencies.json", MANIFEST)
    write(f"{root}/skilled/TEMPLATE.md", "# skilled\n")
    write(f"{root}/skilled/template-dependencies.json", SKILL_MANIFEST)
    write(f"{root}/skilled/{SKILL_PATH}", SKILL_TEXT)
    write(f"{root}/txn/{TRANSACTION}", "{}")
    write(f"{root}/copy_txn/{TRANSACTION}", "{}")
    write(f"{root}/.marked.maintenance.json", "{}")
    write(f"{root}/.copy_marked.maintenance.json", "{}")
    write(f"{root}/copy/template-instance.json", json.dumps({"template_instance_id": "tinst_old"}))
    write(f"{root}/copy/dependencies/old/x", "x")
    for local_only in LOCAL_ONLY:
        write(f"{root}/local/{local_only}", "{}")
    write(f"{root}/deep/attachments/TEMPLATE.md", "# deep\n")
    write(f"{root}/deep/template-dependencies.json", MANIFEST)
    write(f"{picked}/a.txt", ATTACHMENT)
    write(outside, ATTACHMENT)


def candidate(**changes):
    value = {"templateInstanceId": "tinst_cand", "templateMarkdown": "# Candidate\n", "templateFilename": None,
             "dependencies": [], "attachments": []}
    value.update(changes)
    return {"candidate": value, "sourceTemplateId": "local"}


def attachment(source, path="attachments/a.txt", expected=None):
    return {"path": path, "sourcePath": source, "expectedSha256": expected}


def window_offsets(text, size=65536):
    """Where each preview window starts: a window ends at most `size` bytes
    on, moved back to the start of a character."""
    offsets, offset = [], 0
    while True:
        offsets.append(offset)
        end = min(len(text), offset + size)
        while end < len(text) and (text[end] & 0xC0) == 0x80:
            end -= 1
        if end == len(text):
            return offsets
        offset = end


def staged_packages(home):
    return [name for base, dirs, _ in os.walk(home) if base.endswith("template-package-broker/staged") for name in dirs]


def left_in(area):
    return sorted(os.listdir(area)) if os.path.isdir(area) else []


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
        picked = os.path.join(work, "picked")
        outside = os.path.join(work, "outside.txt")
        seed(root, picked, outside)
        granted = os.path.join(picked, "a.txt")
        env = plain_env(home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": os.path.join(work, "record")})

        prepare = "template_package_broker_prepare_local_v2"
        save_as = "template_package_broker_save_as_v2"
        merge = "template_package_broker_merge_saved_copy_dependencies"
        preview = "template_package_broker_preview_dependency"
        skill = {"templateId": "skilled", "dependencyId": "dep_skill_a"}
        windows = [((preview, dict(skill, path=SKILL_PATH, offset=offset)), ("window", offset))
                   for offset in window_offsets(SKILL_TEXT)]
        composed, decomposed = unicodedata.normalize("NFC", "attachments/é.txt"), unicodedata.normalize("NFD", "attachments/é.txt")
        rows = [
            ((prepare, {}), (False, "template.package.ref_invalid")),
            ((prepare, {"sourceTemplateId": "local"}), "managed"),
            ((prepare, {"sourceTemplateId": "../local"}), (False, "template.package.path_invalid")),
            ((prepare, {"sourceTemplateId": "absent"}), (False, "template.package.ref_invalid")),
            ((prepare, {"sourceTemplateId": "bare"}), (False, "template.package.ref_invalid")),
            ((prepare, {"sourceTemplateId": "txn"}), (False, "template.package.authoring_recovery_required")),
            (("renderer_fs_allow_paths", {"items": [{"path": picked, "recursive": True}]}), (True, None)),
            ((prepare, candidate(attachments=[attachment(granted, expected=DIGEST)])), "validated"),
            ((prepare, candidate(attachments=[attachment(granted, expected="sha256:" + DIGEST)])), "validated"),
            ((prepare, candidate(attachments=[attachment(granted, expected=DIGEST.upper())])),
             (False, "template.package.digest_mismatch")),
            ((prepare, candidate(attachments=[attachment(outside)])), (False, "template.package.attachment_access_denied")),
            ((prepare, candidate(attachments=[attachment(granted, path="attachments/../x")])),
             (False, "template.package.path_invalid")),
            ((prepare, candidate(attachments=[attachment(granted, path=composed), attachment(granted, path=decomposed)])),
             (False, "template.package.path_invalid")),
            ((prepare, candidate(templateMarkdown="x" * 8_388_609)), (False, "template.package.path_invalid")),
            ((prepare, candidate(templateFilename="README.md")), (False, "template.package.path_invalid")),
            ((prepare, candidate(templateInstanceId="t" * 129)), (False, "template.package.path_invalid")),
            ((prepare, candidate(extra=1)), "refused"),
            ((save_as, {"sourceTemplateId": "local", "templateIdHint": "local"}), "saved local-"),
            ((save_as, {"sourceTemplateId": "local", "templateIdHint": "!!!"}), "saved template"),
            ((save_as, {"sourceTemplateId": "local", "templateIdHint": "$$$"}), "saved template-"),
            ((save_as, {"sourceTemplateId": "local", "templateIdHint": "../"}), "saved *"),
            ((save_as, {"sourceTemplateId": "local", "templateIdHint": "a\u0000b"}), "saved *"),
            ((save_as, {"sourceTemplateId": "local", "templateIdHint": "x" * 10_000}), "saved *"),
            ((save_as, {"sourceTemplateId": "deep", "templateIdHint": "deep"}), (False, "template.package.manifest_invalid")),
            ((save_as, {"sourceTemplateId": "../local", "templateIdHint": "x"}), (False, "template.package.path_invalid")),
            ((save_as, {"sourceTemplateId": "txn", "templateIdHint": "x"}),
             (False, "template.package.authoring_recovery_required")),
            ((save_as, {"sourceTemplateId": "marked", "templateIdHint": "x"}),
             (False, "template.package.maintenance_recovery_required")),
            ((merge, {"sourceTemplateId": "local", "targetTemplateId": "copy"}), (True, True)),
            ((merge, {"sourceTemplateId": "bare", "targetTemplateId": "copy"}), (True, False)),
            ((merge, {"sourceTemplateId": "copy", "targetTemplateId": "copy"}), (False, "template.package.path_invalid")),
            ((merge, {"sourceTemplateId": "local", "targetTemplateId": "copy_txn"}),
             (False, "template.package.authoring_recovery_required")),
            ((merge, {"sourceTemplateId": "local", "targetTemplateId": "copy_marked"}),
             (False, "template.package.maintenance_recovery_required")),
            ((merge, {"sourceTemplateId": "marked", "targetTemplateId": "copy"}),
             (False, "template.package.maintenance_recovery_required")),
            ((preview, skill), "skill listing"),
            *windows,
            ((preview, dict(skill, packageDigest="sha256:" + "0" * 64)), (False, "template.preview.changed")),
            # The live look answers first: no directory is its refusal.
            ((preview, dict(skill, templateId="absent")), (False, "template.package.import_recovery_required")),
            ((preview, dict(skill, dependencyId="dep_skill_b")), (False, "template.package.ref_invalid")),
        ]
        answers, stderr = run_script(invoke, env, [("set_config_snapshot", IDENTITY)] + [call for call, _ in rows],
                                      os.path.join(work, "script.json"))
        if len(answers) != len(rows) + 1:
            failures.append(f"{len(answers)} answers for {len(rows) + 1} calls: {stderr[-2000:]}")
        joined = b""
        for ((name, args), expected), got in zip(rows, answers[1:]):
            accepted, reply = got
            if expected == "skill listing":
                ok = accepted and reply["files"] == [{"path": SKILL_PATH, "entry": None, "size": len(SKILL_TEXT)}] \
                    and reply["text"] is None and reply["packageDigest"].startswith("sha256:")
            elif isinstance(expected, tuple) and expected[0] == "window":
                ok = accepted and reply["totalBytes"] == len(SKILL_TEXT) and reply["nextOffset"] > expected[1]
                joined += reply["text"].encode() if ok else b""
            elif expected == "managed":
                ok = accepted and reply["managedPackageRef"].startswith("mpr_") and reply["formatVersion"] == 2 \
                    and reply["fileCount"] >= 2 and reply["packageDigest"].startswith("sha256:")
            elif expected == "validated":
                ok = accepted and reply["digest"] == "sha256:standin" and reply["fileCount"] == 3 \
                    and reply["extractedBytes"] > len(ATTACHMENT) and reply["compressedBytes"] > 0
            elif expected == "refused":
                ok = not accepted and "unknown field `extra`" in reply
            elif isinstance(expected, str) and expected.startswith("saved "):
                id_start = expected.split(" ", 1)[1]
                ok = accepted and (True if id_start == "*" else reply["templateId"] == id_start if not id_start.endswith("-")
                                   else reply["templateId"].startswith(id_start)) \
                    and "/" not in reply["templateId"] and "\0" not in reply["templateId"] \
                    and not any(os.path.exists(os.path.join(root, reply["templateId"], name)) for name in LOCAL_ONLY) \
                    and reply["templateInstanceId"].startswith("tinst_") \
                    and os.path.isfile(os.path.join(root, reply["templateId"], "template-instance.json"))
            else:
                ok = got == expected
            if not ok:
                failures.append(f"{name} {json.dumps(args)[:200]}: got {str(got)[:300]}, expected {expected}")

        if joined != SKILL_TEXT:
            failures.append(f"the skill file's windows joined hold {len(joined)} bytes of {len(SKILL_TEXT)}")
        # Only the package prepare_local_v2 staged for the page is kept.
        if len(staged_packages(home)) != 1:
            failures.append(f"staged packages left: {staged_packages(home)}")
        broker = os.path.join(home, ".orvex-enterprise/template-package-broker")
        for area in ("local-prepare", "authoring-validation"):
            if left_in(os.path.join(broker, area)):
                failures.append(f"left below {area}: {left_in(os.path.join(broker, area))}")
        with open(os.path.join(root, "copy/template-instance.json"), encoding="utf-8") as file:
            if json.load(file)["template_instance_id"] == "tinst_old":
                failures.append("the merge kept the old instance id")
        # The source has a manifest but no dependencies folder: the copy keeps none.
        if os.path.exists(os.path.join(root, "copy/dependencies")):
            failures.append("the merge kept the copy's own dependencies folder")
        if any(name.endswith((".partial", ".backup")) for name in os.listdir(root)):
            failures.append(f"work names left in the store: {os.listdir(root)}")
        for untouched in ("copy_txn", "copy_marked"):
            if os.path.exists(os.path.join(root, untouched, "template-instance.json")):
                failures.append(f"{untouched} was rebuilt")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
