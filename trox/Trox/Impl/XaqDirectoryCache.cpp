// The multicast source directory cache.
#include "Trox/Impl/XaqDirectoryCache.h"
#include "Trox/Impl/trox.h"

#include <cstdio>
#include <cstring>

void xaqDirectoryCacheInit(XaqDirectoryCache *cache) { xaqDirectoryCacheClear(cache); }

void xaqDirectoryCacheClear(XaqDirectoryCache *cache) {
  cache->services.clear();
  cache->permData.clear();
  cache->flags = 0;
  cache->filterMask = 0;
  xaqBufWipe(&cache->encoded);
}

void xaqDirectoryCacheDestroy(XaqDirectoryCache *cache) {
  xaqDirectoryCacheClear(cache);
  xaqBufFree(&cache->encoded);
}

int32_t xaqDirectoryCacheProcessMsg(XaqDirectoryCache *, const TroxBufferPair *, TroxError *) {
  return 0;
}
