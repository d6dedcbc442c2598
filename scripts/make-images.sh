#!/usr/bin/env bash
# Draws the window icon and the donation picture (ImageMagick). The PNGs are committed; run this
# only to change them.
set -euo pipefail
cd "$(dirname "$0")/../resources"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

convert -size 512x512 xc:none \
    -fill '#1f4e79' -draw 'roundrectangle 16,16 495,495 72,72' \
    -fill '#f2c14e' -draw 'circle 256,256 256,96' \
    -fill '#1f4e79' -font "$font" -pointsize 190 -gravity center -annotate +0+8 'QD' \
    -define png:color-type=6 PNG32:icon.png

# donate NAME SCALE TITLE POINTS LINE: the donation picture, 154 x 65 at 96 DPI, drawn at SCALE times its
# size for display scalings (Qt's rich text picks NAME@2x.PNG and NAME@3x.PNG by itself).
donate() {
    local name="$1" n="$2" title="$3" points="$4" line="$5"
    convert -size "$((154 * n))x$((65 * n))" xc:none \
        -fill '#f2c14e' -stroke '#b8862b' -strokewidth "$((2 * n))" \
        -draw "roundrectangle $n,$n $((152 * n)),$((63 * n)) $((14 * n)),$((14 * n))" \
        -stroke none -fill '#3b2a10' -font "$font" -pointsize "$((points * n))" -gravity center \
        -annotate "+0-$((8 * n))" "$title" \
        -pointsize "$((11 * n))" -annotate "+0+$((16 * n))" "$line" \
        -define png:color-type=6 "PNG32:$name"
}
for n in 1 2 3; do
    suffix=$([[ $n == 1 ]] && echo "" || echo "@${n}x")
    donate "donate$suffix.PNG" "$n" 'Donate' 20 'support the translation'
    donate "donate_ru$suffix.PNG" "$n" 'Поддержать' 17 'поддержите перевод'
done

convert icon.png -define icon:auto-resize=256,64,56,48,40,32,24,20,16 icon.ico
