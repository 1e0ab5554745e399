#!/usr/bin/env bash
# Runs a Java client of our middleware module against a private SoftHSM2 token.
#   run_acpkcs_java_test.sh JAVA JAR MODULE CLASS MAKE_TOKEN
# ACPKCS_JAVA_PRELOAD, when set, is preloaded into the JVM only (the sanitizer
# runtime, which must come before the instrumented module).
set -euo pipefail
java=$1; jar=$2; module=$3; class=$4; make_token=$5
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
mkdir -p "$D/home" "$D/tmp"
"$make_token" "$D" JavaCard 1234 1024 >/dev/null
export SOFTHSM2_CONF="$D/softhsm2.conf" HOME="$D/home" TARVI_CARD_CONTROL="$D/card-control"
env ${ACPKCS_JAVA_PRELOAD:+LD_PRELOAD="$ACPKCS_JAVA_PRELOAD"} \
  "$java" -XX:-UsePerfData -Djava.io.tmpdir="$D/tmp" -cp "$jar" "$class" "$module" "$TARVI_CARD_CONTROL" 1234
