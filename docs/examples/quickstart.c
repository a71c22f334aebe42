/* Issue a guest card on the D12C encoder, read it back and decode it. */
#include <kelbra/kelbra.h>
#include <stdio.h>

/* The steps run in order, each passing its result on in a local buffer sized by the matching
   KELBRA size constant; a failed card call ends the program with status 1. */
int main(void) {
  const int32_t encoder = 1; /* 0: D12, 1: D12C */
  char version[KELBRA_VERSION_SIZE];
  GetDLLVersion(version);
  printf("library %s\n", version);

  /* Site 0x341678, sequence 5, card 0x77, room 01-02-03-04,
   * from 2025-06-15 14:30 to 2026-12-31 23:59. */
  char image[KELBRA_CARD_HEX_SIZE];
  /* Times are ten digits, YYMMDDhhmm: 2506151430 is 2025-06-15 14:30. */
  int32_t result = GuestCard(encoder, 0x341678, 5, 0x77, 0, 0, "2506151430", "2612312359", "01020304", image);
  if (result != KELBRA_OK) {
    /* The cast makes the argument match %d wherever int32_t is not plain int. */
    fprintf(stderr, "GuestCard failed: %d\n", (int)result);
    return 1;
  }
  printf("wrote   %s\n", image);

  char data[KELBRA_ANSWER_HEX_SIZE];
  result = ReadCard(encoder, data);
  if (result != KELBRA_OK) {
    fprintf(stderr, "ReadCard failed: %d\n", (int)result);
    return 1;
  }
  char kind[KELBRA_KIND_SIZE];
  char lock[KELBRA_LOCK_NO_SIZE];
  char begin[KELBRA_DATE_TIME_SIZE];
  char end[KELBRA_DATE_TIME_SIZE];
  /* The || chain stops at the first failure, so kind, lock, begin and end are printed only after
     all four calls succeeded. */
  if (GetCardTypeByCardDataStr(data, kind) != KELBRA_OK || GetGuestLockNoByCardDataStr(0, data, lock) != KELBRA_OK ||
      GetGuestSTimeByCardDataStr(0, data, begin) != KELBRA_OK ||
      GetGuestETimeByCardDataStr(0, data, end) != KELBRA_OK) {
    fprintf(stderr, "not a guest card that was read: %s\n", data);
    return 1;
  }
  printf("read    kind %c, lock %s, from %s to %s\n", kind[0], lock, begin, end);
  return 0;
}
