// The language buttons and "Start the game" as a display of the archive's state.
#include "app/QuenDaraTranslation.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QTimer>

#include "distribution/Manifest.h"

namespace {

// A language is offered when the manifest holds a non-empty string under its "filename" key, and
// that string is an address this program will fetch (http or https).
bool offered(const nlohmann::json& manifest, Languages lang)
{
    return !patchUrl(manifest, lang).isEmpty();
}

} // namespace

void QuenDaraTranslation::refreshLanguageButtons(bool busy)
{
    // Disabling a focused button would hand the focus on to the next control (the check box,
    // which a second Space would then untick): the focus waits, parked, and comes back after.
    QWidget* const focused = focusWidget();
    if (focused == ui.pushButtonEnglish_2 || focused == ui.pushButtonEnglish ||
        focused == ui.pushButtonRussian || focused == ui.pushButtonStart) {
        keyboardHome = focused;
        ui.centralWidget->setFocus(Qt::OtherFocusReason);
    }
    const std::array<std::pair<QPushButton*, Languages>, 3> buttons{{
        {ui.pushButtonEnglish, languageEnglish},
        {ui.pushButtonEnglish_2, languageEnglishMachine},
        {ui.pushButtonRussian, languageRussian},
    }};
    for (const auto& [button, lang] : buttons) {
        const bool blocked = offered(manifest, lang) ? busy : true;
        button->setEnabled(currentLanguage == lang || !blocked);
    }
    for (const auto& [button, lang] : buttons)
        button->setChecked(currentLanguage == lang);
    ui.pushButtonStart->setEnabled(currentLanguage != languageOriginal && !busy);
    settleKeyboardFocus(busy);
}

void QuenDaraTranslation::setUpKeyboard()
{
    // The donation link is reached with Tab and opened with Enter.
    ui.donateLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                            Qt::LinksAccessibleByKeyboard);
    ui.donateLabel->setFocusPolicy(Qt::StrongFocus);
    ui.donateLabel->installEventFilter(this);
    // Top to bottom, left to right: the folder, the languages, Start, the check box, Donate.
    const std::array<QWidget*, 9> order{{ui.lineEditGameFolder, ui.toolButtonGameFolder,
                                         ui.toolButtonFindGame, ui.pushButtonEnglish_2,
                                         ui.pushButtonEnglish, ui.pushButtonRussian,
                                         ui.pushButtonStart, ui.restoreCheckbox, ui.donateLabel}};
    for (std::size_t i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    // The buttons Enter presses: every one in that order but the folder field and the check box.
    for (QWidget* widget : order) {
        if (qobject_cast<QAbstractButton*>(widget) && widget != ui.restoreCheckbox)
            widget->installEventFilter(this);
    }
    // Until the languages can be chosen the focus waits where no key does anything.
    ui.centralWidget->setFocusPolicy(Qt::NoFocus);
    ui.centralWidget->setFocus(Qt::OtherFocusReason);
}

bool QuenDaraTranslation::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui.donateLabel && event->type() == QEvent::FocusIn) {
        // Tab selects the label's one link at once (the label alone would take a second Tab
        // for it, showing nothing at the first), and the next Tab leaves.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
            QTimer::singleShot(0, ui.donateLabel, [label = ui.donateLabel, reason] {
                QKeyEvent key(QEvent::KeyPress,
                              reason == Qt::TabFocusReason ? Qt::Key_Tab : Qt::Key_Backtab,
                              reason == Qt::TabFocusReason ? Qt::NoModifier : Qt::ShiftModifier);
                if (label->window()->focusWidget() == label)
                    QCoreApplication::sendEvent(label, &key);
            });
        }
        return false;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (button && key->modifiers() == Qt::NoModifier &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            if (button->isEnabled() && !key->isAutoRepeat())
                button->animateClick();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void QuenDaraTranslation::settleKeyboardFocus(bool busy)
{
    QWidget* const focused = focusWidget();
    // The player moved the focus elsewhere meanwhile (a click, Tab): it stays there.
    if (busy || (focused != nullptr && focused != ui.centralWidget))
        return;
    QWidget* target = keyboardHome && keyboardHome->isEnabled() ? keyboardHome.data() : nullptr;
    // At start, or when that button is no longer usable: the applied language, else the first
    // language that can be chosen, else the game folder that has to be set first.
    const std::array<QPushButton*, 3> languages{
        {ui.pushButtonEnglish_2, ui.pushButtonEnglish, ui.pushButtonRussian}};
    for (QPushButton* button : languages) {
        if (!target && button->isEnabled() && button->isChecked())
            target = button;
    }
    for (QPushButton* button : languages) {
        if (!target && button->isEnabled())
            target = button;
    }
    if (!target)
        target = ui.lineEditGameFolder;
    keyboardHome = nullptr;
    target->setFocus(Qt::OtherFocusReason);
}
