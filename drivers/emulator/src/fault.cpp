/*
 * Maps each internal fault to the public result codes, with one table for control functions and
 * one for driver functions. A fault without a code of its own in a table falls out of the switch
 * to that table's I/O error.
 */
#include "fault.hpp"

#include "kelbra/emulator.h"

namespace kelbra::emulator {

std::int32_t control_result(Fault fault) {
  switch (fault) {
    case Fault::corrupt_state: return KELBRA_EMULATOR_CORRUPT_STATE;
    case Fault::io_error: return KELBRA_EMULATOR_IO_ERROR;
    case Fault::bad_argument: return KELBRA_EMULATOR_BAD_ARGUMENT;
    case Fault::queue_full: return KELBRA_EMULATOR_QUEUE_FULL;
    case Fault::busy: return KELBRA_EMULATOR_BUSY;
    case Fault::nothing_to_read:
    case Fault::staged: break;
  }
  // Reached by the two faults that the driver's read and write raise.
  return KELBRA_EMULATOR_IO_ERROR;
}

std::int32_t driver_result(Fault fault) {
  switch (fault) {
    case Fault::nothing_to_read: return KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ;
    case Fault::corrupt_state: return KELBRA_EMULATOR_DRIVER_CORRUPT_STATE;
    case Fault::bad_argument: return KELBRA_EMULATOR_DRIVER_BAD_ARGUMENT;
    case Fault::busy: return KELBRA_EMULATOR_DRIVER_BUSY;
    case Fault::staged: return KELBRA_EMULATOR_DRIVER_STAGED_FAULT;
    case Fault::io_error:
    case Fault::queue_full: break;
  }
  // A full queue ends here too, as only adding records by hand raises it.
  return KELBRA_EMULATOR_DRIVER_IO_ERROR;
}

}  // namespace kelbra::emulator
