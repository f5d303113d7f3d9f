#!/usr/bin/env bash
# Makes the launcher's own pictures (key art, logo, window icon) under assets/ with ImageMagick,
# reproducibly: fixed seeds, no time stamps, no comments. The generated files are committed; run
# this again only to change them.
#
#   scripts/make-assets.sh           the three pictures, drawn with the committed Cinzel font
#   scripts/make-assets.sh --fonts   first refresh the three fonts and their licence from the npm
#                                    packages @expo-google-fonts/cinzel and @expo-google-fonts/noto-sans
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
assets="$root/assets"
fonts="$assets/fonts"
mkdir -p "$fonts"

if [ "${1:-}" = "--fonts" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent @expo-google-fonts/cinzel@0.4.2 @expo-google-fonts/noto-sans@0.4.2 >/dev/null)
  mkdir -p "$tmp/cinzel" "$tmp/noto"
  tar xzf "$tmp"/expo-google-fonts-cinzel-*.tgz -C "$tmp/cinzel"
  tar xzf "$tmp"/expo-google-fonts-noto-sans-*.tgz -C "$tmp/noto"
  cp "$tmp/cinzel/package/400Regular/Cinzel_400Regular.ttf" "$fonts/Cinzel-Regular.ttf"
  cp "$tmp/cinzel/package/LICENSE_FONT" "$fonts/OFL-Cinzel.txt"
  cp "$tmp/noto/package/400Regular/NotoSans_400Regular.ttf" "$fonts/NotoSans-Regular.ttf"
  cp "$tmp/noto/package/600SemiBold/NotoSans_600SemiBold.ttf" "$fonts/NotoSans-SemiBold.ttf"
  cp "$tmp/noto/package/LICENSE_FONT" "$fonts/OFL-NotoSans.txt"
fi

cinzel="$fonts/Cinzel-Regular.ttf"
[ -f "$cinzel" ] || { echo "make-assets: $cinzel is missing (run with --fonts)" >&2; exit 1; }

# Written files carry no dates, no comments and no profile, so each run gives the same bytes.
png_out=(-strip -define png:exclude-chunks=date,time,tIME,zTXt,tEXt,iTXt)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

amber='#F2C14E'
night='#12172A'

# Key art, 1218 x 941: a night sky over layered moor hills with a lit keep and a low moon.
convert -size 1218x941 gradient:'#0B1024-#3B3350' "$work/sky.png"
convert -size 1218x941 xc:none -fill '#F7D06E' -draw 'circle 860,300 860,352' \
  -blur 0x2 "$work/moon.png"
convert -size 1218x941 xc:none -fill '#F2C14E22' -draw 'circle 860,300 860,470' -blur 0x60 "$work/glow.png"
stars=""
seed=20240611
for _ in $(seq 1 160); do
  seed=$(( (seed * 1103515245 + 12345) % 2147483648 )); x=$(( seed % 1218 ))
  seed=$(( (seed * 1103515245 + 12345) % 2147483648 )); y=$(( seed % 560 ))
  stars+="point $x,$y "
done
convert -size 1218x941 xc:none -fill '#FFF6D8' -draw "$stars" "$work/stars.png"
convert -size 1218x941 xc:none -fill '#1C2038' \
  -draw 'polygon 0,600 140,540 300,575 470,500 640,560 820,520 1000,585 1218,530 1218,941 0,941' \
  -blur 0x1 "$work/hills1.png"
convert -size 1218x941 xc:none -fill '#15182B' \
  -draw 'polygon 0,700 180,650 360,690 520,640 700,700 900,660 1080,710 1218,680 1218,941 0,941' \
  "$work/hills2.png"
convert -size 1218x941 xc:none -fill '#0E1020' \
  -draw 'rectangle 690,560 730,650' -draw 'rectangle 680,545 740,565' \
  -draw 'rectangle 736,600 790,650' -draw 'polygon 686,545 710,500 734,545' \
  -fill '#F2C14E' -draw 'rectangle 706,585 712,597' -draw 'rectangle 752,615 758,625' \
  "$work/keep.png"
convert -size 1218x941 xc:none -fill '#0A0C18' \
  -draw 'polygon 0,800 260,760 520,800 760,770 1000,810 1218,780 1218,941 0,941' "$work/hills3.png"
convert -seed 11 -size 1218x941 plasma:'#262A44-#101426' -blur 0x8 -alpha set \
  -channel A -evaluate set 18% +channel "$work/mist.png"
convert "$work/sky.png" "$work/glow.png" -composite "$work/stars.png" -composite \
  "$work/moon.png" -composite "$work/hills1.png" -composite "$work/mist.png" -composite \
  "$work/keep.png" -composite "$work/hills2.png" -composite "$work/hills3.png" -composite \
  -strip -interlace JPEG -sampling-factor 4:2:0 -quality 90 "$assets/keyart.jpg"

# Logo, 480 x 418, transparent: a ring with a crest of three peaks above the word mark.
convert -size 480x418 xc:none \
  -stroke "$amber" -strokewidth 6 -fill none -draw 'circle 240,150 240,40' \
  -strokewidth 2 -draw 'circle 240,150 240,54' \
  -stroke none -fill "$amber" \
  -draw 'polygon 150,205 205,110 240,160 270,95 330,205' \
  -fill "$night" -draw 'polygon 196,205 240,160 284,205' \
  -fill "$amber" -font "$cinzel" -pointsize 76 -gravity north -annotate +0+268 'Quellmoor' \
  -pointsize 22 -annotate +0+368 'The Moor Remembers' \
  "${png_out[@]}" -define png:color-type=6 -depth 8 "$assets/logo.png"

# Window icon, 256 x 256: a dark rounded tile with an amber ring and a "Q".
convert -size 256x256 xc:none -fill "$night" -draw 'roundrectangle 8,8 247,247 40,40' \
  -stroke "$amber" -strokewidth 8 -fill none -draw 'circle 128,128 128,36' \
  -stroke none -fill "$amber" -font "$cinzel" -pointsize 150 -gravity center -annotate +0+8 'Q' \
  "${png_out[@]}" -define png:color-type=6 -depth 8 "$assets/icon.png"

identify "$assets/keyart.jpg" "$assets/logo.png" "$assets/icon.png"
