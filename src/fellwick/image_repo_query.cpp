// The registry query that lists an image repository's images. It runs on the
// repository's host (the registry often listens on an address only that host
// reaches), as a shell script that hands python3 the registry address and the
// login through its environment and prints one JSON line.
#include "fellwick/image_repo_query.hpp"

#include "fellwick/image_copy_job.hpp"

namespace tarsen::fellwick {

namespace {

// Builds the shell text that queries a registry from its host, and carries the Python program
// which that text feeds to python3. For an address without a scheme the program tries http and
// then https, and keeps the base that answered for later requests. It walks the repositories of
// one project, then their artifacts, and prints an image entry per tag, or a single entry when
// there is no tag or no artifact. The constant below is the reply of a host without python3, with
// the same keys the program prints when the registry address is empty.
constexpr std::string_view kNoPythonLine =
    R"({"error":"python3 is required on the image repository node to query Harbor images",)"
    R"("images":[],"project":"library"})";

// Repository and artifact lists are read 100 entries a page until a short
// page; a registry that never gives one is cut off after MAX_PAGES pages.
// Repository names go into the artifact path encoded twice: the registry's
// API decodes the path once before it splits it, so "a/b" travels as
// "a%252Fb".
constexpr std::string_view kQueryProgram = R"PY(import base64
import json
import os
import ssl
import sys
import urllib.parse
import urllib.request

PROJECT = "library"
PAGE_SIZE = 100
MAX_PAGES = 1000
TIMEOUT = 20


def emit(obj):
    print(json.dumps(obj, ensure_ascii=False, separators=(",", ":")))


def size_text(n):
    units = ["B", "KiB", "MiB", "GiB", "TiB"]
    value = float(n)
    unit = 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    if unit == 0:
        return "%dB" % int(n)
    return "%.2f%s" % (value, units[unit])


registry = os.environ.get("HARBOR_REGISTRY", "").strip().rstrip("/")
username = os.environ.get("HARBOR_USERNAME", "")
password = os.environ.get("HARBOR_PASSWORD", "")
if not registry:
    emit({"project": PROJECT, "images": [], "error": "registry is required"})
    sys.exit(2)
if registry.startswith("http://") or registry.startswith("https://"):
    bases = [registry]
else:
    bases = ["http://" + registry, "https://" + registry]
token = base64.b64encode((username + ":" + password).encode("utf-8")).decode("ascii")
headers = {"Authorization": "Basic " + token, "Accept": "application/json"}
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
endpoint = None


def get(path):
    global endpoint
    last = None
    for base in ([endpoint] if endpoint else bases):
        request = urllib.request.Request(base + path, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT, context=context) as response:
                body = response.read()
            data = json.loads(body.decode("utf-8")) if body.strip() else None
        except Exception as exc:
            last = exc
            continue
        endpoint = base
        return data
    raise RuntimeError(str(last) if last is not None else "Harbor API request failed")


def pages(path):
    entries = []
    for page in range(1, MAX_PAGES + 1):
        data = get(path % page)
        if not isinstance(data, list):
            break
        entries.extend(data)
        if len(data) < PAGE_SIZE:
            break
    return entries


def blank_image(repository, name, push_time, error=None):
    image = {"repository": repository, "name": name, "tag": "", "tags": [], "digest": "",
             "size_bytes": 0, "size_text": "-", "push_time": push_time, "pull_time": ""}
    if error is not None:
        image["error"] = error
    return image


def text(value):
    return value if isinstance(value, str) else ""


try:
    repositories = pages("/api/v2.0/projects/" + PROJECT +
                         "/repositories?page=%d&page_size=" + str(PAGE_SIZE))
except Exception as exc:
    print(str(exc), file=sys.stderr)
    sys.exit(1)

images = []
for repo in repositories:
    full = text(repo.get("name")) if isinstance(repo, dict) else ""
    if not full.startswith(PROJECT + "/"):
        continue
    name = full.split("/", 1)[1]
    encoded = urllib.parse.quote(urllib.parse.quote(name, safe=""), safe="")
    path = ("/api/v2.0/projects/" + PROJECT + "/repositories/" + encoded.replace("%", "%%") +
            "/artifacts?page=%d&page_size=" + str(PAGE_SIZE) +
            "&with_tag=true&with_label=false&with_scan_overview=false"
            "&with_signature=false&with_immutable_status=false")
    try:
        artifacts = pages(path)
    except Exception as exc:
        images.append(blank_image(full, name, "", str(exc)))
        continue
    if not artifacts:
        pushed = text(repo.get("update_time")) or text(repo.get("creation_time"))
        images.append(blank_image(full, name, pushed))
        continue
    for art in artifacts:
        if not isinstance(art, dict):
            continue
        size = art.get("size") or 0
        if not isinstance(size, (int, float)):
            size = 0
        names = []
        for tag in art.get("tags") or []:
            tag_name = tag.get("name") if isinstance(tag, dict) else tag
            tag_name = str(tag_name).strip() if tag_name is not None else ""
            if tag_name:
                names.append(tag_name)
        base = {"repository": full, "name": name, "tags": names,
                "digest": text(art.get("digest")), "size_bytes": int(size),
                "size_text": size_text(size), "push_time": text(art.get("push_time")),
                "pull_time": text(art.get("pull_time"))}
        for tag_name in (names or [""]):
            image = dict(base)
            image["tag"] = tag_name
            images.append(image)

emit({"registry": registry, "endpoint": endpoint or "", "project": PROJECT,
      "repository_count": len(repositories), "image_count": len(images), "images": images})
)PY";

}  // namespace

// The password read comes before python3 starts, because the here-document then takes the place of
// standard input for that process. The caller has to end the password line with a newline: read
// reports failure at end of input, and the fallback then empties the variable.
std::string imageRepositoryImagesCommand(std::string_view registry, std::string_view username) {
  std::string script = "set -e\n";
  // Both values are pasted into shell text, so they go in quoted. Unquoted, a registry of "a b"
  // would run a command b with registry set to a.
  script += "registry=" + shellQuoteAlways(registry) + "\n";
  script += "username=" + shellQuoteAlways(username) + "\n";
  // The password is the first line of standard input, never in this text.
  script += "IFS= read -r password || password=\n";
  // This runs before the here-document so that the caller gets a parsable line on standard output
  // as well as status 127, the shell's usual status for a command that is not found.
  script += "if ! command -v python3 >/dev/null 2>&1; then\n";
  script += "  printf '%s\\n' " + shellQuoteAlways(kNoPythonLine) + "\n";
  script += "  exit 127\n";
  script += "fi\n";
  // The quotes around the delimiter stop the shell from expanding dollar signs, backquotes or
  // backslashes inside the program. The assignments in front of python3 export the three values to
  // that one process.
  script +=
      "HARBOR_REGISTRY=\"$registry\" HARBOR_USERNAME=\"$username\" HARBOR_PASSWORD=\"$password\" "
      "python3 - <<'TARSEN_HARBOR_IMAGES_PY'\n";
  // The program text ends with a newline, which puts the closing delimiter at the start of its own
  // line; without it the here-document would not end there. Its status is 2 for an empty registry
  // and 1 when the repository list cannot be read. A repository whose artifacts cannot be read
  // becomes an entry with an error, and the run goes on.
  script += kQueryProgram;
  script += "TARSEN_HARBOR_IMAGES_PY";
  return script;
}

// The brackets put both attempts behind the cd: if the directory is missing, neither command runs
// and the status is a failure. The second command is also tried when the first exists but fails.
std::string imageServiceServicesCommand(std::string_view solvane_dir) {
  return "cd " + shellQuoteAlways(solvane_dir) + " && (docker-compose ps || docker compose ps)";
}

// A directory of "/opt/a b" comes out as "cd /opt/a b && docker-compose ps", which reads well but
// would not work in a shell.
std::string imageServiceServicesDisplayCommand(std::string_view solvane_dir) {
  return "cd " + std::string(solvane_dir) + " && docker-compose ps";
}

}  // namespace tarsen::fellwick
