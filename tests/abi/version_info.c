/* Reads the VERSIONINFO resource of each file named, as Windows' Properties
 * dialog and installers do, and checks it against the product version.
 *   kelbra_version_info VERSION FILE...
 * Exit 0 when every file carries VERSION (and VERSION.0 as its fixed file and
 * product version, the file's own name as OriginalFilename), else 1. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

/* Counts failed checks over the whole run. main() carries on after a failure, so the files that
   follow are still checked, and the exit code is taken from this total at the end. */
static int failures = 0;

/* Both texts are printed with %s, so neither may be null. string_value() meets this by returning
   "(none)" for a value it cannot find. */
static void expect(int ok, const char *file, const char *what, const char *actual, const char *wanted) {
  printf("%s - %s %s: %s%s%s\n", ok ? "ok" : "FAIL", file, what, actual, ok ? "" : ", expected ", ok ? "" : wanted);
  if (!ok) ++failures;
}

/* 040904B0 selects the US English, Unicode string table. The result points into info, so it is
   good only until the next file is loaded into that buffer. */
static const char *string_value(void *info, const char *name) {
  char path[128];
  char *value = NULL;
  UINT size = 0;
  snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
  return VerQueryValueA(info, path, (void **)&value, &size) && size > 0 ? value : "(none)";
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s VERSION FILE...\n", argv[0]);
    return 2;
  }
  const char *version = argv[1];
  char fixed_wanted[64];
  snprintf(fixed_wanted, sizeof fixed_wanted, "%s.0", version);
  for (int i = 2; i < argc; ++i) {
    const char *file = argv[i];
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
    static char info[65536];
    /* A resource larger than the 65536-byte buffer ends up here as well and is reported as
       missing. */
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(file, 0, size, info)) {
      expect(0, file, "VERSIONINFO", "missing", "present");
      continue;
    }
    expect(strcmp(string_value(info, "ProductVersion"), version) == 0, file, "ProductVersion",
           string_value(info, "ProductVersion"), version);
    expect(strcmp(string_value(info, "FileVersion"), version) == 0, file, "FileVersion",
           string_value(info, "FileVersion"), version);
    expect(strcmp(string_value(info, "ProductName"), "Kelbra") == 0, file, "ProductName",
           string_value(info, "ProductName"), "Kelbra");
    /* Windows file names ignore case, and so does this comparison. The argument is compared whole,
       so a directory in front of the name makes the check fail. */
    expect(_stricmp(string_value(info, "OriginalFilename"), file) == 0, file, "OriginalFilename",
           string_value(info, "OriginalFilename"), file);
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixed_size = 0;
    char fixed_text[64] = "(none)";
    if (VerQueryValueA(info, "\\", (void **)&fixed, &fixed_size) && fixed_size >= sizeof *fixed)
      snprintf(fixed_text, sizeof fixed_text, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwProductVersionMS),
               (unsigned long)LOWORD(fixed->dwProductVersionMS), (unsigned long)HIWORD(fixed->dwProductVersionLS),
               (unsigned long)LOWORD(fixed->dwProductVersionLS));
    expect(strcmp(fixed_text, fixed_wanted) == 0, file, "fixed product version", fixed_text, fixed_wanted);
  }
  printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
