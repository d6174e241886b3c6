#pragma once
// libopus and libogg, opened when a recording starts or an Ogg file is first read rather than
// linked: start-up would otherwise load both and leave them in the process's global symbol
// scope, which every later symbol lookup of the toolkit and the web engine walks through. The
// recorder and the file decoding go through this one table.

#include <ogg/ogg.h>
#include <opus/opus.h>

#include "core/error.hpp"
#include "platform/library_calls.hpp"

// opus_encoder_ctl is variadic: a pointer of its declared type calls it as it is.
#define KELVRA_OPUS_CALLS(X) \
  X(ogg_page_checksum_set) \
  X(ogg_page_granulepos) \
  X(ogg_page_serialno) \
  X(ogg_stream_clear) \
  X(ogg_stream_flush_fill) \
  X(ogg_stream_init) \
  X(ogg_stream_packetin) \
  X(ogg_stream_packetout) \
  X(ogg_stream_pagein) \
  X(ogg_sync_buffer) \
  X(ogg_sync_clear) \
  X(ogg_sync_init) \
  X(ogg_sync_pageout) \
  X(ogg_sync_wrote) \
  X(opus_decode_float) \
  X(opus_decoder_create) \
  X(opus_decoder_destroy) \
  X(opus_encode_float) \
  X(opus_encoder_create) \
  X(opus_encoder_ctl) \
  X(opus_encoder_destroy) \
  X(opus_strerror)

namespace kelvra::audio {

struct OpusCalls : platform::LibraryCalls {
  KELVRA_OPUS_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

// The table, opened on the first call. Its calls may be made only once opus_available() has
// succeeded.
const OpusCalls& libopus();

// Fails with an audio error ("Opus could not be opened: <why>") when the calls are not there.
core::Result<void> opus_available();

}  // namespace kelvra::audio
