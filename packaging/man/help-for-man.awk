# The help of a program as help2man reads it (make-man.sh): "usage:" and the
# further forms below it become "Usage:" and "or:", a usage line that goes
# on below joins it, and "options:" and "exit status:" become the headings
# help2man knows, the latter with its statuses in one paragraph.
function flush() {
  if (held != "") print held
  held = ""
}
NR == 1 && sub(/^usage:/, "Usage:") { usage = 1; held = $0; next }
usage && /^       [^ ]/ { flush(); sub(/^ +/, "   or: "); held = $0; next }
usage && /^        +[^ ]/ { sub(/^ +/, " "); held = held $0; next }
{ usage = 0 }
/^options:$/ { flush(); print ""; print "Options:"; next }
sub(/^exit status: +/, "") { flush(); print ""; print "Exit status:"; held = "  " $0; status = 1; next }
status && /^             +[^ ]/ { sub(/^ +/, " "); held = held $0; next }
{ status = 0; flush(); print }
END { flush() }
