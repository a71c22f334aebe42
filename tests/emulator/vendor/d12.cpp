// A driver file of the vendor's name that is no emulator: it links nothing
// of it. What the driver does is of no account to the tests that load it.
extern "C" __attribute__((visibility("default"))) int kelbra_test_vendor_driver() { return 0; }
