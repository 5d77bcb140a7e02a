/* Jeb wire-format codec: every public header. */
#ifndef TROX_CODEC_TROXCODEC_H
#define TROX_CODEC_TROXCODEC_H

#include "codec/troxCodecBase.h"
#include "codec/troxElementList.h"
#include "codec/troxPrimitive.h"

#endif
