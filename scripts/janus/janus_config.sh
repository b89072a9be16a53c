# The private Janus configuration that scripts/janus-demo.sh and
# scripts/janus-tree.sh write (sourced by both; bash).
#
#   janus_find NAME        sets janus_bin, janus_libdir and janus_js, or says
#                          which packages NAME needs and exits 1
#   janus_write_config ETC ADDR
#                          writes janus.jcfg, janus.transport.http.jcfg and
#                          janus.plugin.streaming.jcfg in ETC: only the HTTP
#                          transport and the streaming plugin, the HTTP API on
#                          ADDR:janus_http_port, one H.264 mountpoint (id 1)
#                          whose RTP is on ADDR:janus_rtp_port and RTCP on the
#                          next port (key-frame requests back to the sender)
#
# janus_write_config reads janus_server_name, janus_log_level (debug_level),
# janus_rtp_port, janus_http_port, janus_ice_list (ice_enforce_list; empty:
# Janus picks), and janus_event_loops and janus_session_timeout (empty: the
# line is left out and Janus's default holds).

janus_find() {  # script name
  janus_bin=$(command -v janus || true)
  janus_libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/janus
  janus_js=/usr/share/javascript/janus-gateway/janus.js
  if [ -z "$janus_bin" ] || [ ! -d "$janus_libdir/plugins" ] || [ ! -f "$janus_js" ]; then
    echo "$1: needs the packages janus and libjs-janus-gateway (scripts/install-deps.sh --tests)" >&2
    exit 1
  fi
}

# Every library in a folder but the one to keep, comma-separated: what stays unloaded.
janus_others() {  # folder, the one to keep
  local out="" f
  for f in "$1"/*.so; do
    f=$(basename "$f")
    [ "$f" = "$2" ] || out="${out:+$out,}$f"
  done
  echo "$out"
}

janus_write_config() {  # etc folder, address
  local etc=$1 addr=$2 lib=$janus_libdir
  mkdir -p "$etc"
  cat > "$etc/janus.jcfg" <<CFG
general: {
  configs_folder = "$etc"
  plugins_folder = "$lib/plugins"
  transports_folder = "$lib/transports"
  events_folder = "$lib/events"
  loggers_folder = "$lib/loggers"
  debug_level = $janus_log_level
  log_to_stdout = true
  server_name = "$janus_server_name"
${janus_event_loops:+  event_loops = $janus_event_loops
}${janus_session_timeout:+  session_timeout = $janus_session_timeout
}}
media: {
  rtp_port_range = "20000-40000"
}
nat: {
  nice_debug = false
${janus_ice_list:+  ice_enforce_list = \"$janus_ice_list\"
}}
plugins: {
  disable = "$(janus_others "$lib/plugins" libjanus_streaming.so)"
}
transports: {
  disable = "$(janus_others "$lib/transports" libjanus_http.so)"
}
events: {
  broadcast = false
}
loggers: {
  disable = "$(janus_others "$lib/loggers" none)"
}
CFG
  cat > "$etc/janus.transport.http.jcfg" <<CFG
general: {
  json = "indented"
  base_path = "/janus"
  http = true
  port = $janus_http_port
  ip = "$addr"
  https = false
}
admin: {
  admin_http = false
  admin_https = false
}
cors: {
}
CFG
  cat > "$etc/janus.plugin.streaming.jcfg" <<CFG
general: {
  admin_key = ""
  string_ids = false
}
vantrel: {
  type = "rtp"
  id = 1
  description = "Vantrel screen"
  audio = false
  video = true
  videoport = $janus_rtp_port
  videortcpport = $((janus_rtp_port + 1))
  videoiface = "$addr"
  videopt = 96
  videocodec = "h264"
  videobufferkf = true
  videofmtp = "profile-level-id=42e01f;packetization-mode=1"
}
CFG
}
