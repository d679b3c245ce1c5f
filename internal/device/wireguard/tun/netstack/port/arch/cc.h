/* Compiler and platform glue of our lwIP build (Linux, GCC or Clang). */
#ifndef RODIRAVO_LWIP_ARCH_CC_H
#define RODIRAVO_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <sys/time.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

#ifdef __cplusplus
extern "C" {
#endif
uint32_t rodiravo_lwip_rand(void);
void rodiravo_lwip_assert(const char* msg, const char* file, int line);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() rodiravo_lwip_rand()
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) rodiravo_lwip_assert((x), __FILE__, __LINE__)

#endif
