// The progress line of `vynmsg send` on a terminal: request parts and bytes
// sent, answer parts and bytes received, rewritten in place on standard
// error while the send runs.
#pragma once

#include "libvynhelper.h"

namespace vyn::vynmsg::progress {

// Shows the line from now on, as "vynmsg CMD: ...", when standard error is a
// terminal.
void start(const char *cmd);
// Every request the tool sends passes here (see progress.cc), and every
// answer part the command receives.
void requestPart(const blob_attr *msg);
void answerPart(const blob_attr *msg);
// Clears the line so that a message can be written (it comes back with the
// next part).
void clear();
// Writes the line a last time and ends it; nothing when nothing was sent.
void finish();

}  // namespace vyn::vynmsg::progress
