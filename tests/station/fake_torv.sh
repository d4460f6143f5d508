#!/bin/sh
# A stand-in for torv in the station's tests: it writes the events of an update to its event
# stream (TORV_EVENTS=fd:3) and ends as its port (TORV_COM1) says:
#   fake:ok[/NAME]  a whole update, exit code 0
#   fake:fail=CODE:STATUS  the transfer fails with exit code CODE and process status STATUS
#   fake:wait[/NAME] waits in the transfer until SIGTERM, then ends as a stopped run (exit 100)
#   fake:stuck      waits in the transfer and does not end at SIGTERM
# It writes what it was started with to its output: the arguments, its settings' last line and
# its other ports.
set -u
[ "$TORV_EVENTS" = "fd:3" ] || exit 99
for image; do :; done
echo "arguments: $*"
echo "settings: $(tail -n 1 TORV.INI)"
echo "ports: $TORV_COM2 $TORV_COM3 $TORV_COM4"
echo "boot timeout: ${TORV_BOOT_TIMEOUT:-none}"
phone='"project":"S25","version":16,"date":"14.03.00"'
new='"project":"S25","version":42,"date":"12.03.01"'
e() { printf '%s\n' "$1" >&3; }
sleeper=""
case "$TORV_COM1" in fake:wait*)
trap 'kill $sleeper 2>/dev/null
      e "{\"event\":\"message\",\"t\":2.7,\"number\":12,\"text\":\"stopped\"}"
      e "{\"event\":\"end\",\"t\":2.8,\"exit_code\":100,\"status\":100,\"seconds\":2.8,\"last_message\":{\"number\":12,\"text\":\"stopped\"},\"statistics\":null,\"phone_before\":{$phone},\"phone_after\":null}"
      exit 100' TERM ;;
fake:stuck) trap '' TERM ;;
esac
e "{\"event\":\"start\",\"t\":0,\"version\":\"1.94\",\"port\":\"COM1\",\"device\":\"$TORV_COM1\",\"image\":\"$image\",\"mode\":\"file\",\"check_phone\":true}"
e '{"event":"step","t":0.01,"step":"contact"}'
e "{\"event\":\"phone\",\"t\":0.02,\"when\":\"before\",$phone}"
for s in checks boot update_software erase transfer; do
    e "{\"event\":\"step\",\"t\":0.1,\"step\":\"$s\"}"
done
e '{"event":"progress","t":1,"step":"transfer","done":0,"total":131072}'
e '{"event":"progress","t":2,"step":"transfer","done":65536,"total":131072}'
case "$TORV_COM1" in
fake:ok*)
    e '{"event":"progress","t":3,"step":"transfer","done":131072,"total":131072}'
    e '{"event":"step","t":3,"step":"statistics"}'
    e '{"event":"step","t":3.1,"step":"switch_on_test"}'
    e "{\"event\":\"phone\",\"t\":3.2,\"when\":\"after\",$new}"
    e '{"event":"message","t":3.3,"number":91,"text":"software-update was successfully done with SW: S25  !\n"}'
    stats='{"last_programming":{"date":"01.02.01","time":"10:00:00"},"this_programming":{"date":"03.01.27","time":"18:00:00"},"flash_code":1,"update_operations":1,"erase_pulses":1,"interruptions":0}'
    e "{\"event\":\"end\",\"t\":3.4,\"exit_code\":0,\"status\":0,\"seconds\":3.4,\"last_message\":{\"number\":91,\"text\":\"software-update was successfully done with SW: S25  !\n\"},\"statistics\":$stats,\"phone_before\":{$phone},\"phone_after\":{$new}}"
    exit 0 ;;
fake:fail=*)
    code=${TORV_COM1#fake:fail=}
    status=${code#*:}
    code=${code%:*}
    e '{"event":"message","t":2.5,"number":44,"text":"\nno acknowledge from the mobile\n"}'
    e "{\"event\":\"end\",\"t\":2.6,\"exit_code\":$code,\"status\":$status,\"seconds\":2.6,\"last_message\":{\"number\":44,\"text\":\"\\nno acknowledge from the mobile\\n\"},\"statistics\":null,\"phone_before\":{$phone},\"phone_after\":null}"
    exit "$status" ;;
fake:wait* | fake:stuck)
    sleep 30 3>&- &
    sleeper=$!
    wait $sleeper
    exit 98 ;;
esac
exit 97
