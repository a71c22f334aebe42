"""Issue a guest card on the D12C encoder, read it back and decode it."""
import datetime

import kelbra

print("library", kelbra.version())
image = kelbra.guest_card(
    kelbra.D12C,
    site=0x341678,
    seq=5,
    card_no=0x77,
    begin=datetime.datetime(2025, 6, 15, 14, 30),
    end=datetime.datetime(2026, 12, 31, 23, 59),
    lock_no="01020304",
)
print("wrote  ", image)

data = kelbra.read_card(kelbra.D12C)
print("read    kind", kelbra.card_kind(data), "lock", kelbra.guest_lock_no(data),
      "from", kelbra.guest_begin(data), "to", kelbra.guest_end(data))

try:
    kelbra.card_kind("AAE400" + "00" * 33)  # the answer when no card lies on the encoder
except kelbra.KelbraError as error:
    print("refused", error.result, error.sentence)
