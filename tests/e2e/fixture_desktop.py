"""A desktop made of fixture files, reached the way GIO reaches any desktop:
XDG data and config directories with registered applications and default
handlers. Every application is one script that only writes how it was
called to a file, so opening anything shows nothing and leaves a record."""

import os
import stat
import subprocess
import time

# A file type of the fixture's own, so no application of the host offers
# itself for it: files ending in NOTE_EXTENSION.
NOTE_TYPE = "application/x-orvex-note"
NOTE_EXTENSION = ".orvexnote"

# Desktop file -> (role recorded, MIME types it handles, default for them).
APPLICATIONS = {
    "orvex-browser.desktop": ("browser", ["x-scheme-handler/http", "x-scheme-handler/https", "text/html"], True),
    "orvex-mail.desktop": ("mail", ["x-scheme-handler/mailto"], True),
    "orvex-phone.desktop": ("phone", ["x-scheme-handler/tel"], True),
    "orvex-viewer.desktop": ("viewer", [NOTE_TYPE], True),
    "orvex-editor.desktop": ("editor", [NOTE_TYPE], False),
    "orvex-files.desktop": ("files", ["inode/directory"], True),
}
NAMES = {
    "orvex-browser.desktop": "Fixture Browser",
    "orvex-mail.desktop": "Fixture Mail",
    "orvex-phone.desktop": "Fixture Phone",
    "orvex-viewer.desktop": "Fixture Viewer",
    "orvex-editor.desktop": "Fixture Editor",
    "orvex-files.desktop": "Fixture Files",
}


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


class FixtureDesktop:
    def __init__(self, root, keep_system_data=False):
        """keep_system_data: also read /usr/share (GTK needs its schemas);
        the fixture's defaults still win over the system's."""
        self.root = root
        self.launches_path = os.path.join(root, "launches")
        self.documents = os.path.join(root, "documents")
        script = os.path.join(root, "bin", "record-launch")
        _write(script, "#!/bin/sh\n"
                       f"if [ $# -eq 2 ]; then printf '%s %s\\n' \"$1\" \"$2\"; else echo \"$# arguments: $*\"; fi"
                       f" >> '{self.launches_path}'\n")
        os.chmod(script, stat.S_IRWXU)

        apps = os.path.join(root, "data", "applications")
        cache, defaults = ["[MIME Cache]"], ["[Default Applications]"]
        by_type = {}
        for desktop, (role, types, is_default) in APPLICATIONS.items():
            field = "%u" if any(t.startswith("x-scheme-handler/") for t in types) else "%f"
            _write(os.path.join(apps, desktop),
                   f"[Desktop Entry]\nType=Application\nName={NAMES[desktop]}\nExec={script} {role} {field}\n"
                   f"MimeType={';'.join(types)};\n")
            for kind in types:
                by_type.setdefault(kind, []).append(desktop)
                if is_default:
                    defaults.append(f"{kind}={desktop}")
        cache += [f"{kind}={';'.join(ids)};" for kind, ids in by_type.items()]
        _write(os.path.join(apps, "mimeinfo.cache"), "\n".join(cache) + "\n")
        _write(os.path.join(root, "config", "mimeapps.list"), "\n".join(defaults) + "\n")
        mime = os.path.join(root, "system", "mime")
        _write(os.path.join(mime, "packages", "orvex-note.xml"),
               '<?xml version="1.0" encoding="UTF-8"?>\n'
               '<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">\n'
               f'  <mime-type type="{NOTE_TYPE}"><comment>Note</comment><glob pattern="*{NOTE_EXTENSION}"/></mime-type>\n'
               '</mime-info>\n')
        # A cache of its own: with one beside it, GLib reads no plain globs.
        subprocess.run(["update-mime-database", mime], check=True, capture_output=True, timeout=60)
        os.makedirs(self.documents, exist_ok=True)

        data_dirs = os.path.join(root, "system") + (":/usr/share" if keep_system_data else "")
        self.environment = {
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_DATA_DIRS": data_dirs,
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_CONFIG_DIRS": os.path.join(root, "system"),
        }

    def document(self, name, text="some text\n"):
        path = os.path.join(self.documents, name)
        _write(path, text)
        return path

    def launches(self):
        """Each launch as "<role> <argument>", in order ("<n> arguments: …"
        when an application was not given exactly one)."""
        try:
            with open(self.launches_path, encoding="utf-8") as launches:
                return launches.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_launches(self, count, timeout=15):
        deadline = time.time() + timeout
        while len(self.launches()) < count and time.time() < deadline:
            time.sleep(0.05)
        return self.launches()
