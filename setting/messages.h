#pragma once
// Message boxes of the console. Every box goes through ShowMessage, so that a test can take
// the messages instead of a person clicking them away.

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

namespace kestrins {

// The program's own title, used by the boxes that name no title of their own.
inline constexpr const char* kProgramTitle = "setting";

using MessageHandler = std::function<void(QWidget* parent, QMessageBox::Icon icon,
                                          const QString& title, const QString& text)>;

// Shows a modal box with an OK button and waits until it is closed.
void ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                 const QString& text);
// Replaces the boxes by `handler`; an empty handler brings the boxes back.
void SetMessageHandler(MessageHandler handler);

// A question with Yes and No, No being the default; true for Yes. A test can answer it
// through SetQuestionHandler, as with the boxes above.
using QuestionHandler =
    std::function<bool(QWidget* parent, const QString& title, const QString& text)>;
bool AskYesNo(QWidget* parent, const QString& title, const QString& text);
void SetQuestionHandler(QuestionHandler handler);

// "Warning" with the exclamation icon: input the console refuses.
void ShowWarning(QWidget* parent, const QString& text);
// "Database Error" with the critical icon: a write the store refused.
void ShowDatabaseError(QWidget* parent, const QString& text);
// "Error" with the critical icon: a delete that failed.
void ShowError(QWidget* parent, const QString& text);

// The console's data layer: a query that the store rejects shows its statement.
void InstallQueryFailureHandler();

}  // namespace kestrins
