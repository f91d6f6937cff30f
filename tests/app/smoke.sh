#!/usr/bin/env bash
# The command line end to end on a tiny demo set: generation is deterministic,
# every source reads back, and errors exit non-zero with one line.
# Usage: smoke.sh NEMRAK_BINARY OUTPUT_DIR SOURCE_DIR
set -euo pipefail
nemrak="$1"
out="$2"
src="$3"
rm -rf "$out"
mkdir -p "$out"
fail() {
  echo "smoke: $*" >&2
  exit 1
}

tiny=(--train-images 3 --val-images 2 --holdout-images 1)
"$nemrak" demo-data "$out/a" --seed 7 "${tiny[@]}" >/dev/null 2>&1
"$nemrak" demo-data "$out/b" --seed 7 "${tiny[@]}" >/dev/null 2>&1
diff -r "$out/a" "$out/b" >/dev/null || fail "same seed gave different files"
# Regenerating in place replaces the earlier set.
"$nemrak" demo-data "$out/a" --seed 7 "${tiny[@]}" >/dev/null 2>&1
diff -r "$out/a" "$out/b" >/dev/null || fail "regeneration in place differs"
"$nemrak" demo-data "$out/c" --seed 8 "${tiny[@]}" >/dev/null 2>&1
cmp -s "$out/a/vexa/annotations.xml" "$out/c/vexa/annotations.xml" &&
  fail "another seed gave the same annotations"

# Every source loads; the printed summary names each of them.
"$nemrak" data check "$out/a/data.yaml" "$src/configs/taxonomy.yaml" >"$out/check.txt"
for name in vexa voc coco val; do
  grep -q "$name" "$out/check.txt" || fail "data check does not list source $name"
done

# A folder with foreign content is refused; a broken manifest fails with one line.
mkdir -p "$out/foreign" && touch "$out/foreign/notes.txt"
if "$nemrak" demo-data "$out/foreign" "${tiny[@]}" 2>"$out/err.txt"; then
  fail "demo-data wrote into a foreign folder"
fi
[ "$(wc -l <"$out/err.txt")" -eq 1 ] || fail "expected one error line"
printf 'sources: 3\n' >"$out/bad.yaml"
if "$nemrak" data check "$out/bad.yaml" "$src/configs/taxonomy.yaml" 2>"$out/err.txt"; then
  fail "data check accepted a broken manifest"
fi
grep -q "bad.yaml" "$out/err.txt" || fail "the error does not name the manifest"

# A tiny model through the whole chain.
cat >"$out/run.yaml" <<EOF
taxonomy: $src/configs/taxonomy.yaml
data: $out/a/data.yaml
run_dir: $out/run
train: {seed: 0, img_size: 64, epochs: 2, batch: 3, workers: 1, val_batch: 2, val_every: 1, lr0: 0.002,
        weight_decay: 0.0005, warmup_epochs: 1, amp: "off"}
model:
  width_mult: 0.125
  neck: {width: 16, c2_ch: 8}
  tasks:
    mask: {enabled: true, n_protos: 4, roi: 14, refine_width: 8}
    keypoint: {enabled: true}
    polyline: {enabled: true, n_points: 8}
    tag: {enabled: true}
infer: {max_det: 20}
EOF
# Train and predict run on a pseudo-terminal where `script` offers one, so that their
# progress lines are drawn as a user sees them; `lines` shows what such a terminal shows.
tty=0
script -qec true /dev/null >/dev/null 2>&1 && tty=1
terminal() {  # OUTPUT COMMAND...
  local output="$1"
  shift
  if [ "$tty" = 1 ]; then
    script -qec "$(printf '%q ' "$@")" /dev/null >"$output" 2>&1
  else
    "$@" >"$output" 2>&1
  fi
}
lines() { sed -e 's/.*\x1b\[K//' -e 's/\r$//' "$1"; }
terminal "$out/train.txt" "$nemrak" train --config "$out/run.yaml" --device cpu ||
  fail "train failed: $(lines "$out/train.txt" | tail -1)"
for f in best.pt last.pt log.csv; do
  [ -s "$out/run/$f" ] || fail "train left no $f"
done
lines "$out/train.txt" | grep -q "^val: box mAP50" || fail "train printed no validation metrics"
"$nemrak" calibrate --weights "$out/run/last.pt" --data "$out/a/data.yaml" --split val \
  --device cpu >"$out/calibrate.txt" 2>&1 || fail "calibrate failed: $(tail -1 "$out/calibrate.txt")"
# A low threshold, so that the barely trained model's exports hold detections.
terminal "$out/predict.txt" "$nemrak" predict "$out"/a/holdout/*.png --weights "$out/run/last.pt" \
  --tile auto --conf 0.001 --device cpu --out "$out/pred" --export vexa "$out/pred/p.xml" \
  --export coco "$out/pred/p.json" || fail "predict failed: $(lines "$out/predict.txt" | tail -1)"
ls "$out"/pred/*.png >/dev/null 2>&1 || fail "predict drew no image"
# Both exports read back as sources of a manifest.
cat >"$out/exports.yaml" <<EOF
sources:
  - {name: vexa_export, path: pred/p.xml, images_root: a/holdout, split: test,
     provides: {rect: true, polygon: true, keypoint: true, polyline: true, tag: true}}
  - {name: coco_export, path: pred/p.json, images_root: a/holdout, split: test,
     provides: {rect: true, polygon: true}}
EOF
"$nemrak" data check "$out/exports.yaml" "$src/configs/taxonomy.yaml" >"$out/check2.txt" 2>&1 ||
  fail "the exports do not read back: $(tail -1 "$out/check2.txt")"

# ---- Failures and interruptions: input -> exit status, the one line on standard error, files.
# case STATUS LINE COMMAND...: the command exits with STATUS and prints exactly one line on
# standard error: "nemrak: error: LINE" (status 1 and CLI errors), else LINE itself; a LINE
# starting with "~" is an extended regular expression for the whole line.
case_() {
  local status="$1" line="$2"
  shift 2
  local got=0
  "$nemrak" "$@" >"$out/case.out" 2>"$out/case.err" || got=$?
  [ "$got" -eq "$status" ] || fail "nemrak $*: exit status $got, expected $status: $(cat "$out/case.err")"
  [ "$(wc -l <"$out/case.err")" -eq 1 ] || fail "nemrak $*: expected one line, got: $(cat "$out/case.err")"
  if [[ "$line" == "~"* ]]; then
    grep -Eq "${line:1}" "$out/case.err" || fail "nemrak $*: unexpected line: $(cat "$out/case.err")"
  else
    [ "$status" -ne 130 ] && line="nemrak: error: $line"
    [ "$(cat "$out/case.err")" = "$line" ] ||
      fail "nemrak $*: got '$(cat "$out/case.err")', expected '$line'"
  fi
}
gone() { [ ! -e "$1" ] || fail "$1 was left behind"; }

# Run configurations derived from run.yaml: NAME SED_EXPRESSION; their run folder must never appear.
config() {
  sed -e "s#^run_dir: .*#run_dir: $out/bad_run#" -e "$2" "$out/run.yaml" >"$out/$1.yaml"
}
# (Every message of the run configuration is in test_app's RunConfig tests; these show the
# check runs before data loads and leaves nothing behind.)
config odd_size 's/img_size: 64,/img_size: 100,/'
: >"$out/empty.yaml"
config empty_tax "s#^taxonomy: .*#taxonomy: $out/empty.yaml#"
printf 'categories:\n  - {name: person}\n' >"$out/person.yaml"
config person_only "s#^taxonomy: .*#taxonomy: $out/person.yaml#"
c="train --config $out"
case_ 1 "$out/odd_size.yaml: train.img_size must be a positive multiple of 32, got 100" \
  $c/odd_size.yaml
case_ 1 "$out/empty.yaml: the file is empty; a label space is a mapping with 'categories' and 'tags'" \
  $c/empty_tax.yaml
case_ 1 "~^nemrak: error: unknown (tag|category) label '[a-z_]+' \(.*\); add it \(or an alias\) to taxonomy.yaml \(\`nemrak data check DATA_YAML TAXONOMY_YAML\` lists every label it does not know\)$" \
  $c/person_only.yaml --device cpu
case_ 1 "--device: unknown device 'gpu'" $c/run.yaml --device gpu
case_ 106 "--config is required (see --help)" train
gone "$out/bad_run"
# A finished run has nothing to resume; its log is left as it was.
cp "$out/run/log.csv" "$out/log_before.csv"
case_ 1 "$out/run/last.pt: the run already trained 2 epochs and $out/run.yaml asks for train.epochs 2: nothing to train (raise train.epochs to train on)" \
  $c/run.yaml --resume "$out/run/last.pt" --device cpu
cmp -s "$out/run/log.csv" "$out/log_before.csv" || fail "resuming a finished run changed its log"

# predict: arguments and outputs are checked before any image is read.
scene="$out/a/holdout/scene_00.png"
p=(predict --weights "$out/run/last.pt" --device cpu)
case_ 1 "--conf: a confidence must be in [0, 1], got nan" "${p[@]}" "$scene" --conf nan
case_ 1 "--tile: a tile must be at least 32 pixels (the network's coarsest stride), got 1" \
  "${p[@]}" "$scene" --tile 1
case_ 1 "[Errno 2] No such file or directory: '$out/missing.png'" "${p[@]}" "$out/missing.png"
case_ 1 "$scene: the image is given twice" "${p[@]}" "$scene" "$scene"
: >"$out/afile"
case_ 1 "--export $out/afile/p.json: $out/afile is not a folder" "${p[@]}" "$scene" \
  --out "$out/never" --export coco "$out/afile/p.json"
gone "$out/never"
# An unreadable image (a 0x0 PNG, libpng's own lines stay quiet) among good ones: the others
# are drawn and exported. Two images of one name in different folders are both drawn and told
# apart in the export.
printf '\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\0\0\0\0\0\x08\x02\0\0\0\xb4\xe9\xeb\x45\0\0\0\0IEND\xaeB`\x82' \
  >"$out/zero.png"
mkdir -p "$out/cams/cam1" "$out/cams/cam2"
cp "$out/a/val/images/val_0000.png" "$out/cams/cam1/x.png"
cp "$out/a/val/images/val_0001.png" "$out/cams/cam2/x.png"
case_ 1 "$out/zero.png: cannot read the image; the other 2 were predicted and exported" \
  "${p[@]}" "$out/zero.png" "$out"/cams/cam*/x.png --out "$out/mixed" --export vexa "$out/mixed.xml"
[ -s "$out/mixed/cams/cam1/x.png" ] && [ -s "$out/mixed/cams/cam2/x.png" ] ||
  fail "a drawing of two alike named images is missing"
grep -q 'name="cams/cam1/x.png"' "$out/mixed.xml" && grep -q 'name="cams/cam2/x.png"' "$out/mixed.xml" ||
  fail "the export does not tell the two images apart"
gone "$out/mixed/zero.png"

# Ctrl-C: the run says what it kept and ends as an interrupt does (130). Background jobs of a
# script ignore SIGINT unless job control is on.
sed -e "s#^run_dir: .*#run_dir: $out/int_run#" -e 's/epochs: 2,/epochs: 100000,/' \
  -e 's/val_every: 1,/val_every: 1000,/' "$out/run.yaml" >"$out/long.yaml"
interrupt() {  # WAIT_FOR_FILE COMMAND...: SIGINT once the file exists
  local file="$1"
  shift
  set -m
  "$nemrak" "$@" >"$out/case.out" 2>"$out/case.err" &
  local pid=$! got=0
  set +m
  for _ in $(seq 600); do [ -s "$file" ] && break; sleep 0.05; done
  kill -INT "$pid"
  wait "$pid" || got=$?
  echo "$got"
}
[ "$(interrupt "$out/int_run/last.pt" train --config "$out/long.yaml" --device cpu)" -eq 130 ] ||
  fail "train did not end as interrupted: $(cat "$out/case.err")"
grep -Eqx "nemrak: interrupted in epoch [0-9]+; kept $out/int_run/last.pt \(epoch [0-9]+\) and log.csv: continue with --resume $out/int_run/last.pt" \
  "$out/case.err" || fail "train's interruption line: $(cat "$out/case.err")"
for i in 1 2 3 4 5 6; do cp "$scene" "$out/cams/scene_$i.png"; done
[ "$(interrupt "$out/int_pred/scene_1.png" "${p[@]}" "$out"/cams/scene_*.png --tile 32 \
  --out "$out/int_pred" --export coco "$out/int_pred.json")" -eq 130 ] ||
  fail "predict did not end as interrupted: $(cat "$out/case.err")"
grep -Eqx "nemrak: interrupted at image [2-6] of 6 \(.*\); kept [1-5] drawings in $out/int_pred; no export was written" \
  "$out/case.err" || fail "predict's interruption line: $(cat "$out/case.err")"
gone "$out/int_pred.json"

# Progress on a terminal: the epoch's batches and the image's tiles are drawn in place and
# erased before the lines of standard output. No library notices anywhere.
if [ "$tty" = 1 ]; then
  grep -aq "epoch 1: 3/3 batches" "$out/train.txt" || fail "no progress line within the epoch"
  lines "$out/train.txt" | grep -aq "^epoch   1  loss" ||
    fail "the progress line was not erased before the epoch line"
  grep -aEq "predict: 0/1 images, tile [0-9]+/16" "$out/predict.txt" || fail "no tile count"
fi
if grep -lE "InitGoogleLogging|scatter_reduce|WARN|libpng" "$out"/*.txt "$out"/case.err; then
  fail "a library's own notice reached the console"
fi
echo "smoke: ok"
