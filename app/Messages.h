// The one way the program shows a message to the player: a modal box, and a line in the run log.
#pragma once

#include <QString>

void showMessage(const QString& text, const QString& title = QString());

// A question with two answers, `accept` the default button: true when the player takes it.
// Closing the box or Esc answers `reject`.
bool askQuestion(const QString& text, const QString& title, const QString& accept,
                 const QString& reject);
