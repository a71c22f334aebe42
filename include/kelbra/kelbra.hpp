// Kelbra: the typed C++ API.
//
// Where the C functions of kelbra.h take decimal text at fixed positions and
// never validate, this API takes named fields of types that cannot hold a
// value the card would not keep: every factory refuses such a value with an
// Error whose message says why. compose() turns a card into its image with
// the same builders the C functions use, decode() explains any image the
// library can write, and Encoder runs every device operation.
#pragma once

#include "kelbra/values.hpp"    // results, hex text, value types
#include "kelbra/cards.hpp"     // one struct a card kind, compose()
#include "kelbra/decoding.hpp"  // decode(), opening records
#include "kelbra/encoder.hpp"   // Encoder
#include "kelbra/trace.hpp"     // trace_to(), the device-traffic trace
