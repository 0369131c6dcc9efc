#pragma once

#include <QString>

// Which request the engine of this process serves, in a file beside its socket ("ml.serving" for
// "ml.sock"): the request id while a request holds the engine, nothing otherwise. When the
// process dies of a signal, the application reads it to charge the death to the request that was
// being served, not to requests that were only waiting for their turn. Does nothing until open()
// (the engines' tests run without it). Any thread.
namespace ServingMark {

// The mark's file for a socket path.
QString pathFor(const QString& socketPath);
// Opens (creating) the mark's file; false when there is something other than a file of ours.
bool open(const QString& path);
void set(const QString& requestID) noexcept;
void clear() noexcept;

} // namespace ServingMark
