// `kelbra serve`'s FIAS front end: on when the configuration has a [fias]
// section (docs/fias.md).
#pragma once

#include <memory>

#include "interface.hpp"
#include "keys.hpp"
#include "service/front_end.hpp"

namespace kelbra::fias {

// The interface over settings, its key records becoming jobs on ctx's queues.
std::unique_ptr<service::FrontEnd> make_front_end(service::ServiceContext& ctx, Settings settings);

// What the interface hands each key request to: a job on the workstation's
// encoder, its outcome the answer, every answer journalled.
std::unique_ptr<KeyDesk> make_key_desk(service::ServiceContext& ctx);

}  // namespace kelbra::fias
