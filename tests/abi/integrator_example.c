/* What an integrator's application does: link Kelbra.lib, ship Kelbra.dll,
 * d12.dll and d12c.dll beside the .exe, and call the library. Here the two
 * drivers are the emulated encoder's, so the card written is the card read. */
#include <stdio.h>
#include <string.h>

#include "kelbra/kelbra.h"

int main(void) {
  const int32_t encoder = 1; /* the D12C encoder */
  char card_hex[KELBRA_CARD_HEX_SIZE];
  char data[KELBRA_ANSWER_HEX_SIZE];
  char lock[KELBRA_LOCK_NO_SIZE];
  char version[KELBRA_VERSION_SIZE];
  int32_t result;

  GetDLLVersion(version);
  printf("library %s\n", version);

  result = initializeUSB(encoder);
  if (result != KELBRA_OK) {
    printf("no encoder (%d)\n", (int)result);
    return 1;
  }
  /* Room 0102-0304, from 15 June 2025 14:30 to 31 December 2026 23:59. */
  result = GuestCard(encoder, 0x345678, 5, 0x77, 0, 0, "2506151430", "2612312359", "01020304", card_hex);
  if (result != KELBRA_OK) {
    printf("GuestCard failed (%d)\n", (int)result);
    return 1;
  }
  printf("wrote %s\n", card_hex);

  result = ReadCard(encoder, data);
  if (result != KELBRA_OK) {
    printf("ReadCard failed (%d)\n", (int)result);
    return 1;
  }
  result = GetGuestLockNoByCardDataStr(0, data, lock);
  if (result != KELBRA_OK) {
    printf("not a guest card (%d)\n", (int)result);
    return 1;
  }
  printf("read back lock %s\n", lock);
  return strcmp(lock, "01020304") == 0 ? 0 : 1;
}
