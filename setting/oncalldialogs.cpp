#include "oncalldialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTimeZone>

#include "formparts.h"
#include "groupdialogs.h"
#include "oncalltext.h"

namespace kestrins {

namespace {

constexpr const char* kMomentFormat = "yyyy-MM-dd HH:mm";

QLineEdit* NewBox(QWidget* parent, const char* name, const QString& text = QString()) {
    auto* box = new QLineEdit(text, parent);
    box->setObjectName(QLatin1String(name));
    return box;
}

// Every zone this machine knows; one not among them can still be typed (and is refused).
QComboBox* NewZoneBox(QWidget* parent, const QString& zone) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QStringLiteral("cboZone"));
    box->setEditable(true);
    for (const QByteArray& id : QTimeZone::availableTimeZoneIds())
        box->addItem(QString::fromLatin1(id));
    box->setCurrentText(zone.isEmpty() ? LocalZone() : zone);
    return box;
}

QDateTimeEdit* NewMomentEdit(QWidget* parent, const char* name) {
    auto* edit = new QDateTimeEdit(parent);
    edit->setObjectName(QLatin1String(name));
    // The box holds the wall-clock time of the zone the dialog names; as UTC it is never
    // moved by the summer time of this machine.
    edit->setTimeSpec(Qt::UTC);
    edit->setDisplayFormat(QLatin1String(kMomentFormat));
    edit->setCalendarPopup(true);
    return edit;
}

QCheckBox* NewCheck(QWidget* parent, const char* name, const QString& text, bool on) {
    auto* check = new QCheckBox(text, parent);
    check->setObjectName(QLatin1String(name));
    check->setChecked(on);
    return check;
}

// People by their label, with their id.
void AddPeople(QComboBox* box, const std::vector<PersonEntry>& people) {
    for (const PersonEntry& person : people) box->addItem(PersonLabel(person), person.id);
}

SaveOutcome BadMoment(const char* field, const QDateTimeEdit* edit, const QString& zone) {
    return SaveOutcome::Refused(SaveStatus::Invalid, QLatin1String(field),
                                edit->dateTime().toString(QLatin1String(kMomentFormat)),
                                QStringLiteral("is not a time in %1").arg(zone));
}

// Shows a refusal; the box named by its field (else `other`) gets the focus. True when saved.
bool Report(QDialog* dialog, const SaveOutcome& outcome,
            std::initializer_list<std::pair<const char*, QWidget*>> boxes, QWidget* other) {
    if (ReportOutcome(dialog, outcome, QString())) return true;
    QWidget* focus = other;
    for (const auto& [field, box] : boxes)
        if (outcome.field == QLatin1String(field)) focus = box;
    focus->setFocus();
    return false;
}

}  // namespace

QString LocalZone() {
    return QString::fromLatin1(QTimeZone::systemTimeZoneId());
}

void ShowMoment(QDateTimeEdit* edit, qint64 at, const QString& zone) {
    const QTimeZone tz(zone.toLatin1());
    const QDateTime local =
        QDateTime::fromSecsSinceEpoch(at, tz.isValid() ? tz : QTimeZone::systemTimeZone());
    edit->setDateTime(
        QDateTime(local.date(), QTime(local.time().hour(), local.time().minute()), Qt::UTC));
}

std::optional<qint64> MomentOf(const QDateTimeEdit* edit, const QString& zone) {
    return ParseLocalMoment(edit->dateTime().toString(QLatin1String(kMomentFormat)), zone);
}

// ---- People ------------------------------------------------------------------------------

frmPersonAdd::frmPersonAdd(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmPersonAdd"));
    setWindowTitle(QStringLiteral("New Person"));
    m_txtName = NewBox(this, "txtName");
    m_txtName->setMaxLength(kMaxMemberName);
    m_txtNumber = NewBox(this, "txtNumber");
    m_txtNumber->setPlaceholderText(QStringLiteral("+447700900123"));
    auto* form = new QFormLayout;
    AddRow(form, "lblName", QStringLiteral("&Name"), m_txtName);
    AddRow(form, "lblNumber", QStringLiteral("&SMS number"), m_txtNumber);
    FinishDialog(this, form, [this] { Save_Click(); });
    m_txtName->setFocus();
}

void frmPersonAdd::Save_Click() {
    if (!m_save) return;
    const SaveOutcome outcome = m_save(m_txtName->text().trimmed(),
                                       {QLatin1String(kSmsContact), m_txtNumber->text().trimmed()});
    if (Report(this, outcome, {{"name", m_txtName}}, m_txtNumber)) accept();
}

frmContactAdd::frmContactAdd(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmContactAdd"));
    setWindowTitle(QStringLiteral("New Contact Point"));
    m_cboKind = new QComboBox(this);
    m_cboKind->setObjectName(QStringLiteral("cboKind"));
    m_cboKind->addItem(QStringLiteral("SMS number"), QLatin1String(kSmsContact));
    m_cboKind->addItem(QStringLiteral("Number to call"), QLatin1String(kCallContact));
    m_cboKind->addItem(QStringLiteral("E-mail address"), QLatin1String(kEmailContact));
    m_txtContact = NewBox(this, "txtContact");
    m_txtContact->setMaxLength(kMaxEmailAddress);
    auto* form = new QFormLayout;
    AddRow(form, "lblKind", QStringLiteral("&Kind"), m_cboKind);
    AddRow(form, "lblContact", QStringLiteral("&Contact"), m_txtContact);
    FinishDialog(this, form, [this] { Save_Click(); });
    connect(m_cboKind, &QComboBox::currentIndexChanged, this, &frmContactAdd::Kind_Change);
    Kind_Change();
    m_txtContact->setFocus();
}

void frmContactAdd::Kind_Change() {
    m_txtContact->setPlaceholderText(m_cboKind->currentData() == QLatin1String(kEmailContact)
                                         ? QStringLiteral("ann@example.org")
                                         : QStringLiteral("+447700900123"));
}

void frmContactAdd::Save_Click() {
    if (!m_save) return;
    const ContactPoint contact{m_cboKind->currentData().toString(), m_txtContact->text().trimmed()};
    if (Report(this, m_save(contact), {{"contact kind", m_cboKind}}, m_txtContact)) accept();
}

frmPrompt::frmPrompt(QWidget* parent, const QString& title, const QString& label, const char* box,
                     const QString& text, const QString& caption)
    : QDialog(parent) {
    setObjectName(QStringLiteral("frmPrompt"));
    setWindowTitle(title);
    m_txtValue = NewBox(this, box, text);
    auto* form = new QFormLayout;
    AddRow(form, "lblValue", label, m_txtValue);
    FinishDialog(
        this, form, [this] { Save_Click(); }, caption);
    m_txtValue->setFocus();
    m_txtValue->selectAll();
}

void frmPrompt::Save_Click() {
    if (!m_save) return;
    if (Report(this, m_save(m_txtValue->text().trimmed()), {}, m_txtValue)) accept();
}

// ---- Rotations and schedules ---------------------------------------------------------------

frmRotation::frmRotation(QWidget* parent, const RotationEntry& entry,
                         std::vector<PersonEntry> people)
    : QDialog(parent), m_entry(entry), m_people(std::move(people)) {
    setObjectName(QStringLiteral("frmRotation"));
    setWindowTitle(entry.id == 0 ? QStringLiteral("New Rotation")
                                 : QStringLiteral("Rotation - ") + entry.name);
    m_txtName = NewBox(this, "txtName", entry.name);
    m_cboZone = NewZoneBox(this, entry.zone);
    m_cboKind = new QComboBox(this);
    m_cboKind->setObjectName(QStringLiteral("cboKind"));
    for (const char* kind : {kRotationHourly, kRotationDaily, kRotationWeekly})
        m_cboKind->addItem(QLatin1String(kind));
    m_cboKind->setCurrentText(entry.kind.isEmpty() ? QLatin1String(kRotationWeekly) : entry.kind);
    m_spnLength = new QSpinBox(this);
    m_spnLength->setObjectName(QStringLiteral("spnLength"));
    m_spnLength->setRange(1, kMaxShiftLength);
    m_spnLength->setValue(entry.length);
    m_dtpFirst = NewMomentEdit(this, "dtpFirst");
    const QDateTime first =
        QDateTime::fromString(entry.firstHandover, QLatin1String(kMomentFormat));
    if (first.isValid())
        m_dtpFirst->setDateTime(QDateTime(first.date(), first.time(), Qt::UTC));
    else
        m_dtpFirst->setDateTime(QDateTime(QDate::currentDate(), QTime(9, 0), Qt::UTC));
    m_txtPeople = NewBox(this, "txtPeople", PeopleListText(entry.people, m_people));
    m_txtPeople->setPlaceholderText(QStringLiteral("Ann, Bob, Carol (in turn)"));
    auto* note = new QLabel(QStringLiteral("Each shift lasts the length in hours, days or weeks, "
                                           "counted in the zone from the first hand-over; the "
                                           "people take the shifts in turn. A changed list "
                                           "keeps whoever is on call until the next hand-over."),
                            this);
    note->setWordWrap(true);

    auto* form = new QFormLayout;
    AddRow(form, "lblName", QStringLiteral("&Name"), m_txtName);
    AddRow(form, "lblZone", QStringLiteral("&Zone"), m_cboZone);
    AddRow(form, "lblKind", QStringLiteral("&Shifts"), m_cboKind);
    AddRow(form, "lblLength", QStringLiteral("&Length"), m_spnLength);
    AddRow(form, "lblFirst", QStringLiteral("&First hand-over"), m_dtpFirst);
    AddRow(form, "lblPeople", QStringLiteral("&People"), m_txtPeople);
    form->addRow(note);
    FinishDialog(
        this, form, [this] { Save_Click(); },
        entry.id == 0 ? QStringLiteral("Add") : QStringLiteral("Save"));
    m_txtName->setFocus();
}

void frmRotation::Save_Click() {
    if (!m_save) return;
    RotationEntry entry = m_entry;
    entry.name = m_txtName->text().trimmed();
    entry.zone = m_cboZone->currentText().trimmed();
    entry.kind = m_cboKind->currentText();
    entry.length = m_spnLength->value();
    entry.firstHandover = m_dtpFirst->dateTime().toString(QLatin1String(kMomentFormat));
    SaveOutcome outcome = ParsePeopleList(m_txtPeople->text(), m_people, &entry.people);
    if (outcome.Ok()) outcome = m_save(entry);
    if (Report(this, outcome,
               {{"rotation", m_txtName},
                {"name", m_txtName},
                {"zone", m_cboZone},
                {"kind", m_cboKind},
                {"length", m_spnLength},
                {"first hand-over", m_dtpFirst}},
               m_txtPeople))
        accept();
}

frmSchedule::frmSchedule(QWidget* parent, const ScheduleEntry& entry,
                         std::vector<PersonEntry> people, std::vector<RotationEntry> rotations)
    : QDialog(parent),
      m_entry(entry),
      m_people(std::move(people)),
      m_rotations(std::move(rotations)) {
    setObjectName(QStringLiteral("frmSchedule"));
    setWindowTitle(entry.id == 0 ? QStringLiteral("New Schedule")
                                 : QStringLiteral("Schedule - ") + entry.name);
    m_txtName = NewBox(this, "txtName", entry.name);
    m_cboZone = NewZoneBox(this, entry.zone);
    m_chkNotices =
        NewCheck(this, "chkNotices",
                 QStringLiteral("Text the people coming on call at each hand-over"), entry.notices);
    m_txtRules = new QPlainTextEdit(RuleLinesText(entry.rules, m_people, m_rotations), this);
    m_txtRules->setObjectName(QStringLiteral("txtRules"));
    m_txtRules->setTabChangesFocus(true);
    m_txtRules->setPlaceholderText(
        QStringLiteral("mon-fri 09:00-18:00 rotation day\n"
                       "daily 18:00-09:00 rotation night\n"
                       "sat,sun 00:00-00:00 Ann"));
    auto* note = new QLabel(QStringLiteral("One rule a line: days (mon-fri, sat,sun, daily), "
                                           "from-to in the zone (an end before the start runs "
                                           "past midnight, the same time the whole day), then a "
                                           "person or \"rotation <name>\". Every rule that holds "
                                           "puts its person on call."),
                            this);
    note->setWordWrap(true);

    auto* form = new QFormLayout;
    AddRow(form, "lblName", QStringLiteral("&Name"), m_txtName);
    AddRow(form, "lblZone", QStringLiteral("&Zone"), m_cboZone);
    form->addRow(m_chkNotices);
    AddRow(form, "lblRules", QStringLiteral("&Rules"), m_txtRules);
    form->addRow(note);
    FinishDialog(
        this, form, [this] { Save_Click(); },
        entry.id == 0 ? QStringLiteral("Add") : QStringLiteral("Save"));
    m_txtName->setFocus();
}

void frmSchedule::Save_Click() {
    if (!m_save) return;
    ScheduleEntry entry = m_entry;
    entry.name = m_txtName->text().trimmed();
    entry.zone = m_cboZone->currentText().trimmed();
    entry.notices = m_chkNotices->isChecked();
    SaveOutcome outcome =
        ParseRuleLines(m_txtRules->toPlainText(), m_people, m_rotations, &entry.rules);
    if (outcome.Ok()) outcome = m_save(entry);
    if (Report(this, outcome, {{"schedule", m_txtName}, {"name", m_txtName}, {"zone", m_cboZone}},
               m_txtRules))
        accept();
}

// ---- Overrides and maintenance windows -----------------------------------------------------

frmOverride::frmOverride(QWidget* parent, std::vector<ScheduleEntry> schedules,
                         const std::vector<PersonEntry>& people, qint64 schedule, qint64 now)
    : QDialog(parent), m_schedules(std::move(schedules)) {
    setObjectName(QStringLiteral("frmOverride"));
    setWindowTitle(QStringLiteral("New Override"));
    m_cboSchedule = new QComboBox(this);
    m_cboSchedule->setObjectName(QStringLiteral("cboSchedule"));
    for (const ScheduleEntry& s : m_schedules) m_cboSchedule->addItem(s.name, s.id);
    m_cboSchedule->setCurrentIndex(std::max(0, m_cboSchedule->findData(schedule)));
    m_cboKind = new QComboBox(this);
    m_cboKind->setObjectName(QStringLiteral("cboKind"));
    m_cboKind->addItem(QStringLiteral("Add a person"), QLatin1String(kOverrideAdd));
    m_cboKind->addItem(QStringLiteral("Remove a person"), QLatin1String(kOverrideRemove));
    m_cboKind->addItem(QStringLiteral("Replace a person"), QLatin1String(kOverrideReplace));
    m_cboPerson = new QComboBox(this);
    m_cboPerson->setObjectName(QStringLiteral("cboPerson"));
    AddPeople(m_cboPerson, people);
    m_cboReplacement = new QComboBox(this);
    m_cboReplacement->setObjectName(QStringLiteral("cboReplacement"));
    AddPeople(m_cboReplacement, people);
    m_dtpFrom = NewMomentEdit(this, "dtpFrom");
    m_dtpTo = NewMomentEdit(this, "dtpTo");
    ShowMoment(m_dtpFrom, now, Zone());
    ShowMoment(m_dtpTo, now + 24 * 3600, Zone());
    m_lblZone = new QLabel(this);
    m_lblZone->setObjectName(QStringLiteral("lblZone"));
    m_txtReason = NewBox(this, "txtReason");
    m_txtReason->setMaxLength(255);

    auto* form = new QFormLayout;
    AddRow(form, "lblSchedule", QStringLiteral("&Schedule"), m_cboSchedule);
    AddRow(form, "lblKind", QStringLiteral("&Change"), m_cboKind);
    AddRow(form, "lblPerson", QStringLiteral("&Person"), m_cboPerson);
    AddRow(form, "lblReplacement", QStringLiteral("&By"), m_cboReplacement);
    AddRow(form, "lblFrom", QStringLiteral("&From"), m_dtpFrom);
    AddRow(form, "lblTo", QStringLiteral("&To"), m_dtpTo);
    form->addRow(m_lblZone);
    AddRow(form, "lblReason", QStringLiteral("&Reason"), m_txtReason);
    FinishDialog(this, form, [this] { Save_Click(); });
    connect(m_cboSchedule, &QComboBox::currentIndexChanged, this, &frmOverride::UpdateFields);
    connect(m_cboKind, &QComboBox::currentIndexChanged, this, &frmOverride::UpdateFields);
    UpdateFields();
    m_cboKind->setFocus();
}

QString frmOverride::Zone() const {
    const int index = m_cboSchedule->currentIndex();
    return index >= 0 ? m_schedules[size_t(index)].zone : QString();
}

void frmOverride::UpdateFields() {
    m_cboReplacement->setEnabled(m_cboKind->currentData().toString() ==
                                 QLatin1String(kOverrideReplace));
    m_lblZone->setText(QStringLiteral("Times in %1, the schedule's zone").arg(Zone()));
}

void frmOverride::Save_Click() {
    if (!m_save) return;
    OverrideEntry entry;
    entry.schedule = m_cboSchedule->currentData().toLongLong();
    entry.kind = m_cboKind->currentData().toString();
    entry.person = m_cboPerson->currentData().toLongLong();
    if (entry.kind == QLatin1String(kOverrideReplace) && m_cboReplacement->currentIndex() >= 0)
        entry.replacement = m_cboReplacement->currentData().toLongLong();
    entry.reason = m_txtReason->text().trimmed();
    const std::optional<qint64> from = MomentOf(m_dtpFrom, Zone());
    const std::optional<qint64> to = MomentOf(m_dtpTo, Zone());
    SaveOutcome outcome;
    if (m_cboSchedule->currentIndex() < 0)
        outcome = SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("schedule"), QString(),
                                       QStringLiteral("is needed: add a schedule first"));
    else if (!from)
        outcome = BadMoment("from", m_dtpFrom, Zone());
    else if (!to)
        outcome = BadMoment("to", m_dtpTo, Zone());
    else {
        entry.start = *from;
        entry.end = *to;
        outcome = m_save(entry);
    }
    if (Report(this, outcome,
               {{"schedule", m_cboSchedule},
                {"person", m_cboPerson},
                {"replacement", m_cboReplacement},
                {"from", m_dtpFrom},
                {"start", m_dtpFrom},
                {"reason", m_txtReason}},
               m_dtpTo))
        accept();
}

frmMaintenance::frmMaintenance(QWidget* parent, const QString& group, qint64 now)
    : QDialog(parent) {
    setObjectName(QStringLiteral("frmMaintenance"));
    setWindowTitle(QStringLiteral("New Maintenance Window"));
    m_cboGroup = NewGroupBox(this);
    m_cboGroup->setCurrentIndex(std::max(0, m_cboGroup->findText(group)));
    m_dtpFrom = NewMomentEdit(this, "dtpFrom");
    m_dtpTo = NewMomentEdit(this, "dtpTo");
    ShowMoment(m_dtpFrom, now, LocalZone());
    ShowMoment(m_dtpTo, now + 3600, LocalZone());
    m_txtReason = NewBox(this, "txtReason");
    m_txtReason->setMaxLength(255);
    m_chkWeekly =
        NewCheck(this, "chkWeekly",
                 QStringLiteral("Every week at the same time (a weekly backup hour)"), false);
    m_chkDrop = NewCheck(
        this, "chkDrop",
        QStringLiteral("At its end, end its alerts quietly instead of paging them"), false);
    auto* note = new QLabel(QStringLiteral("During the window the group's alerts are taken and "
                                           "shown, but nobody is paged. At its end, those still "
                                           "waiting are paged from level 1. Times in %1.")
                                .arg(LocalZone()),
                            this);
    note->setWordWrap(true);

    auto* form = new QFormLayout;
    AddRow(form, "lblGroup", QStringLiteral("&Group"), m_cboGroup);
    AddRow(form, "lblFrom", QStringLiteral("&From"), m_dtpFrom);
    AddRow(form, "lblTo", QStringLiteral("&To"), m_dtpTo);
    AddRow(form, "lblReason", QStringLiteral("&Reason"), m_txtReason);
    form->addRow(m_chkWeekly);
    form->addRow(m_chkDrop);
    form->addRow(note);
    FinishDialog(this, form, [this] { Save_Click(); });
    m_dtpFrom->setFocus();
}

void frmMaintenance::Save_Click() {
    if (!m_save) return;
    MaintenanceEntry entry;
    entry.group = m_cboGroup->currentText();
    entry.reason = m_txtReason->text().trimmed();
    entry.weekly = m_chkWeekly->isChecked();
    entry.drop = m_chkDrop->isChecked();
    const std::optional<qint64> from = MomentOf(m_dtpFrom, LocalZone());
    const std::optional<qint64> to = MomentOf(m_dtpTo, LocalZone());
    SaveOutcome outcome;
    if (!from)
        outcome = BadMoment("from", m_dtpFrom, LocalZone());
    else if (!to)
        outcome = BadMoment("to", m_dtpTo, LocalZone());
    else {
        entry.start = *from;
        entry.end = *to;
        outcome = m_save(entry);
    }
    if (Report(this, outcome,
               {{"group", m_cboGroup},
                {"from", m_dtpFrom},
                {"start", m_dtpFrom},
                {"reason", m_txtReason}},
               m_dtpTo))
        accept();
}

}  // namespace kestrins
