#pragma once
// The dialogs of the People and Schedules views: a new person, a new contact point, a one-box
// prompt (a new name, the notification rules), a rotation, a schedule with its rules, an override
// of a schedule and a group's maintenance window. Each hands back a plain entry to a save handler
// from its view, which does the writing; a refusal is shown and the dialog stays open at the box to
// change. Dates and times are typed as the local time of the rotation's or schedule's zone (a
// maintenance window: of this machine's zone).

#include <QDialog>
#include <functional>
#include <vector>

#include "oncall.h"
#include "roster.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

namespace kestrins {

class frmPersonAdd : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const QString& name, const ContactPoint&)>;
    explicit frmPersonAdd(QWidget* parent);
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

  private:
    void Save_Click();

    QLineEdit* m_txtName = nullptr;
    QLineEdit* m_txtNumber = nullptr;
    SaveHandler m_save;
};

// A contact point to add: its kind and its number or address.
class frmContactAdd : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const ContactPoint&)>;
    explicit frmContactAdd(QWidget* parent);
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

  private:
    void Save_Click();
    void Kind_Change();

    QComboBox* m_cboKind = nullptr;
    QLineEdit* m_txtContact = nullptr;
    SaveHandler m_save;
};

// One box and a button: a person's new name, a person's notification rules.
class frmPrompt : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const QString&)>;
    frmPrompt(QWidget* parent, const QString& title, const QString& label, const char* box,
              const QString& text, const QString& caption);
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

  private:
    void Save_Click();

    QLineEdit* m_txtValue = nullptr;
    SaveHandler m_save;
};

// A new rotation (`entry.id` 0) or one to change.
class frmRotation : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const RotationEntry&)>;
    frmRotation(QWidget* parent, const RotationEntry& entry, std::vector<PersonEntry> people);
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

  private:
    void Save_Click();

    RotationEntry m_entry;
    std::vector<PersonEntry> m_people;
    QLineEdit* m_txtName = nullptr;
    QComboBox* m_cboZone = nullptr;
    QComboBox* m_cboKind = nullptr;
    QSpinBox* m_spnLength = nullptr;
    QDateTimeEdit* m_dtpFirst = nullptr;
    QLineEdit* m_txtPeople = nullptr;
    SaveHandler m_save;
};

// A new schedule (`entry.id` 0) or one to change; its overrides are not touched here.
class frmSchedule : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const ScheduleEntry&)>;
    frmSchedule(QWidget* parent, const ScheduleEntry& entry, std::vector<PersonEntry> people,
                std::vector<RotationEntry> rotations);
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

  private:
    void Save_Click();

    ScheduleEntry m_entry;
    std::vector<PersonEntry> m_people;
    std::vector<RotationEntry> m_rotations;
    QLineEdit* m_txtName = nullptr;
    QComboBox* m_cboZone = nullptr;
    QCheckBox* m_chkNotices = nullptr;
    QPlainTextEdit* m_txtRules = nullptr;
    SaveHandler m_save;
};

// An override of a schedule: from and to in the schedule's zone. `schedule`: the one chosen
// first; `now`: where the times start.
class frmOverride : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const OverrideEntry&)>;
    frmOverride(QWidget* parent, std::vector<ScheduleEntry> schedules,
                const std::vector<PersonEntry>& people, qint64 schedule, qint64 now);
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }
    // The zone the times are read in: the chosen schedule's.
    QString Zone() const;

  private:
    void Save_Click();
    void UpdateFields();

    std::vector<ScheduleEntry> m_schedules;
    QComboBox* m_cboSchedule = nullptr;
    QComboBox* m_cboKind = nullptr;
    QComboBox* m_cboPerson = nullptr;
    QComboBox* m_cboReplacement = nullptr;
    QDateTimeEdit* m_dtpFrom = nullptr;
    QDateTimeEdit* m_dtpTo = nullptr;
    QLabel* m_lblZone = nullptr;
    QLineEdit* m_txtReason = nullptr;
    SaveHandler m_save;
};

// A maintenance window of a group (`group` chosen first), in this machine's zone.
class frmMaintenance : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const MaintenanceEntry&)>;
    frmMaintenance(QWidget* parent, const QString& group, qint64 now);
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

  private:
    void Save_Click();

    QComboBox* m_cboGroup = nullptr;
    QDateTimeEdit* m_dtpFrom = nullptr;
    QDateTimeEdit* m_dtpTo = nullptr;
    QLineEdit* m_txtReason = nullptr;
    QCheckBox* m_chkWeekly = nullptr;
    QCheckBox* m_chkDrop = nullptr;
    SaveHandler m_save;
};

// The zone of this machine, as an IANA name: where maintenance windows are counted.
QString LocalZone();
// What a date-time box shows for `at` in `zone`, and the moment it holds read in `zone`.
void ShowMoment(QDateTimeEdit* edit, qint64 at, const QString& zone);
std::optional<qint64> MomentOf(const QDateTimeEdit* edit, const QString& zone);

}  // namespace kestrins
