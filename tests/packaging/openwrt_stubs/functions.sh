# A stand-in for OpenWrt's /lib/functions.sh, for tests: config_load reads
# /etc/config/NAME (config and option lines, quoted or not) into the
# CONFIG_<section>_<option> variables that config_get reads, as uci does;
# default_postinst and default_prerm only note their call in /tmp/rc.log.

default_postinst() { echo "default_postinst" >>/tmp/rc.log; }
default_prerm() { echo "default_prerm" >>/tmp/rc.log; }

config_load() {
	eval "$(awk -v q="'" '
		function val(s) {
			sub(/^[ \t]+/, "", s)
			sub(/[ \t]+$/, "", s)
			if (s ~ /^'"'"'.*'"'"'$/ || s ~ /^".*"$/) s = substr(s, 2, length(s) - 2)
			return s
		}
		$1 == "config" { sec = val($3); if (sec == "") sec = "cfg" (++n); next }
		$1 == "option" {
			key = $2
			v = $0
			sub(/^[ \t]*option[ \t]+[^ \t]+/, "", v)
			v = val(v)
			gsub(q, q "\\" q q, v)
			print "CONFIG_" sec "_" key "=" q v q
		}
	' "/etc/config/$1")"
}

config_get() {
	eval "$1=\"\${CONFIG_$2_$3:-\$4}\""
}

config_get_bool() {
	local _v
	config_get _v "$2" "$3" "$4"
	case "$_v" in
	1 | on | true | yes | enabled) _v=1 ;;
	0 | off | false | no | disabled) _v=0 ;;
	*) _v="$4" ;;
	esac
	eval "$1=\$_v"
}
