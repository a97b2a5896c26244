#!/usr/bin/env bash
# Prepares and seeds a local Debian docker-registry for the catalog tests,
# offline: one tiny image written by hand as an OCI layout, pushed with skopeo
# under many repository names (the registry stores the blobs once).
#
#   registry_rig.sh config DIR PORT [tls]   writes DIR/config.yml (PORT 0: any
#       free port, named in the log) and, with tls, a self-signed certificate
#       for 127.0.0.1 and an htpasswd file for user "robot", password
#       "robot-pass"
#   registry_rig.sh layout DIR              writes the image to DIR/oci (tag v1)
#   registry_rig.sh push DIR PORT [tls] NAME:TAG...   pushes the image with
#       skopeo, 8 at once
#   registry_rig.sh mount DIR PORT FROM NAME:TAG...   gives the image already
#       pushed as FROM more names through the registry's own API (blob mounts
#       and manifest uploads on one connection): many names in seconds
set -euo pipefail

cmd=$1
dir=$2
shift 2

case "$cmd" in
config)
  port=$1
  tls=${2:-}
  mkdir -p "$dir/storage"
  {
    echo "version: 0.1"
    # Info names the address the registry got ("listening on ..."): tests
    # give port 0 and read the port from the log.
    echo "log: {level: info, accesslog: {disabled: true}}"
    echo "storage: {filesystem: {rootdirectory: $dir/storage}}"
    echo "http:"
    echo "  addr: 127.0.0.1:$port"
    if [ -n "$tls" ]; then
      echo "  tls: {certificate: $dir/cert.pem, key: $dir/key.pem}"
    fi
    if [ -n "$tls" ]; then
      echo "auth: {htpasswd: {realm: tarsen-test, path: $dir/htpasswd}}"
    fi
  } >"$dir/config.yml"
  if [ -n "$tls" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
    htpasswd -Bbn robot robot-pass >"$dir/htpasswd" 2>/dev/null
  fi
  ;;
layout)
  work=$dir/build
  oci=$dir/oci
  rm -rf "$work" "$oci"
  mkdir -p "$work/rootfs" "$oci/blobs/sha256"
  echo "tarsen catalog test image" >"$work/rootfs/hello.txt"
  blob() { # file -> copies it into the layout, prints "digest size"
    local sum
    sum=$(sha256sum "$1" | cut -d' ' -f1)
    cp "$1" "$oci/blobs/sha256/$sum"
    echo "$sum $(stat -c %s "$1")"
  }
  tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$work/rootfs" -cf - hello.txt |
    gzip -n >"$work/layer.tgz"
  diff_id=$(gzip -dc "$work/layer.tgz" | sha256sum | cut -d' ' -f1)
  read -r layer layer_size < <(blob "$work/layer.tgz")
  printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":["sha256:%s"]},"config":{}}' \
    "$diff_id" >"$work/config.json"
  read -r config config_size < <(blob "$work/config.json")
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:%s","size":%s}]}' \
    "$config" "$config_size" "$layer" "$layer_size" >"$work/manifest.json"
  read -r manifest manifest_size < <(blob "$work/manifest.json")
  printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"org.opencontainers.image.ref.name":"v1"}}]}' \
    "$manifest" "$manifest_size" >"$oci/index.json"
  echo '{"imageLayoutVersion":"1.0.0"}' >"$oci/oci-layout"
  ;;
push)
  port=$1
  shift
  creds=()
  if [ "${1:-}" = tls ]; then
    creds=(--dest-creds robot:robot-pass)
    shift
  fi
  printf '%s\n' "$@" | xargs -P 8 -I{} skopeo copy -q --insecure-policy --dest-tls-verify=false \
    "${creds[@]}" "oci:$dir/oci:v1" "docker://127.0.0.1:$port/{}"
  ;;
mount)
  port=$1
  from=$2
  shift 2
  python3 - "$dir/oci" "$port" "$from" "$@" <<'PY'
import http.client, json, os, socket, sys, threading
oci, port, source, refs = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
index = json.load(open(os.path.join(oci, "index.json")))
digest = index["manifests"][0]["digest"]
raw = open(os.path.join(oci, "blobs", "sha256", digest.split(":")[1]), "rb").read()
manifest = json.loads(raw)
blobs = [manifest["config"]["digest"]] + [l["digest"] for l in manifest["layers"]]
# Each repository's tags stay on one worker, so its blobs are mounted first.
by_name = {}
for ref in refs:
    name, tag = ref.rsplit(":", 1)
    by_name.setdefault(name, []).append(tag)
names = list(by_name)
failed = []

def work(part):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.connect()
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    def call(method, path, body=None, headers={}):
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        r.read()
        if r.status >= 300:
            failed.append("%s %s: %d" % (method, path, r.status))
    for name in part:
        for b in blobs:
            call("POST", "/v2/%s/blobs/uploads/?mount=%s&from=%s" % (name, b, source))
        for tag in by_name[name]:
            call("PUT", "/v2/%s/manifests/%s" % (name, tag), raw,
                 {"Content-Type": manifest["mediaType"]})

workers = [threading.Thread(target=work, args=(names[i::8],)) for i in range(8)]
for w in workers:
    w.start()
for w in workers:
    w.join()
if failed:
    sys.exit("\n".join(failed[:5]))
PY
  ;;
*)
  echo "unknown command $cmd" >&2
  exit 2
  ;;
esac
