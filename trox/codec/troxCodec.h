/* Jeb wire-format codec: every public header. */
#ifndef TROX_CODEC_TROXCODEC_H
#define TROX_CODEC_TROXCODEC_H

#include "codec/troxCodecBase.h"
#include "codec/troxArray.h"
#include "codec/troxElementList.h"
#include "codec/troxFilterList.h"
#include "codec/troxMap.h"
#include "codec/troxMessage.h"
#include "codec/troxMsgUtil.h"
#include "codec/troxPrimitive.h"
#include "codec/troxText.h"

#endif
