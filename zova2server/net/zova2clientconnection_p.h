#ifndef ZOVA2CLIENTCONNECTION_P_H
#define ZOVA2CLIENTCONNECTION_P_H

#include <atomic>

namespace ZOVA2ClientConnectionPrivate {

/*
 * Milliseconds without a further byte after which the bytes behind the last line end count as one
 * message, for peers that send no line end. 50 ms; tests that pause inside a line raise it.
 */
extern std::atomic<int> partialLineTimeoutMs;

} // namespace ZOVA2ClientConnectionPrivate

#endif // ZOVA2CLIENTCONNECTION_P_H
