/*
 * Shows who is on call as a timeline and lists rotations, schedules, overrides and maintenance
 * windows on tabs where they can be changed. Refresh reads the roster into m_people, m_rotations
 * and m_schedules, fills the lists, then the chooser, then the timeline. The dialogs and the
 * timeline's choice of zone use those members later, so they see the state of the last Refresh.
 * Adding and editing go through OpenSaving, removing through RemoveAfterAsking, and both call
 * Refresh only when the change succeeded. GroupTimeline and TargetTimeline need just a roster and
 * a span of time, not the panel.
 */
#include "schedulespanel.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>

#include "clock.h"
#include "consoledata.h"
#include "formparts.h"
#include "groupdialogs.h"
#include "messages.h"
#include "oncalldialogs.h"
#include "oncalltext.h"
#include "oncalltimeline.h"
#include "reportlist.h"

namespace kestrins {

namespace {

// Column 0 of a row in any of the four lists carries the id of its entry under this role, so
// SelectedId serves them all.
constexpr int kIdRole = Qt::UserRole;

// Whole seconds since the epoch, the unit in which the timeline's span and the stretches are
// given.
qint64 Now() {
    return Clock::Now().toSecsSinceEpoch();
}

// Who set an override or a window from the console: the operator's login.
QString Operator() {
    // An unset variable reads as an empty text, so unset and empty both lead to "console".
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? QStringLiteral("console") : user;
}

std::map<qint64, QString> Labels(const std::vector<PersonEntry>& people) {
    std::map<qint64, QString> labels;
    for (const PersonEntry& person : people) labels[person.id] = PersonLabel(person);
    return labels;
}

// An id missing from `labels` is shown as a number, such as "#12", rather than left out; a bar
// would otherwise look as if nobody were on call.
QString Label(const std::map<qint64, QString>& labels, qint64 id) {
    const auto found = labels.find(id);
    return found != labels.end() ? found->second : QStringLiteral("#%1").arg(id);
}

// A stretch without people still becomes a bar, with an empty list of names: that is how the
// timeline widget knows a gap.
std::vector<TimelineBar> Bars(const std::vector<OnCallBook::Stretch>& stretches,
                              const std::map<qint64, QString>& labels) {
    std::vector<TimelineBar> bars;
    for (const OnCallBook::Stretch& stretch : stretches) {
        TimelineBar bar{stretch.start, stretch.end, {}};
        for (qint64 id : stretch.people) bar.people << Label(labels, id);
        bars.push_back(bar);
    }
    return bars;
}

// Giving the list to the constructor appends the row and makes the list its owner, so the returned
// pointer holds only until the list is next cleared.
QTreeWidgetItem* NewEntry(QTreeWidget* list, qint64 id, const QStringList& texts) {
    auto* item = new QTreeWidgetItem(list, texts);
    item->setData(0, kIdRole, id);
    return item;
}

QString YesNo(bool on) {
    return on ? QStringLiteral("yes") : QStringLiteral("no");
}

// Opens `dialog`; what it hands back is saved with `save`, and the view read again.
template <typename Dialog, typename Save>
void OpenSaving(SchedulesPanel* panel, Dialog* dialog, Save save) {
    // The generic parameter lets one helper serve the dialogs of every entry type. `save` is
    // copied into the handler, which therefore does not depend on this function still running when
    // the dialog saves.
    dialog->SetSaveHandler([panel, save](auto entry) {
        const SaveOutcome outcome = ChangeRoster([&](Roster& r) { return save(r, entry); });
        if (outcome.Ok()) panel->Refresh();
        return outcome;
    });
    OpenModal(dialog);
}

}  // namespace

// Makes one row for each level that ResolveLevels returns. A level with targets gets its bars from
// the book, with a new bar where the people change; a level without targets gets a single bar over
// the whole span. The book is loaded once and also handed to ResolveLevels, so both work from the
// same data.
std::vector<TimelineRow> GroupTimeline(Roster& roster, const QString& group, qint64 from,
                                       qint64 to) {
    const OnCallBook book = roster.LoadOnCallBook();
    const std::map<qint64, QString> labels = Labels(roster.People());
    // Not const, because the lookup below uses operator[], which a const map does not have.
    std::map<int, std::vector<LevelTarget>> targets = roster.LevelTargets(group);
    std::vector<TimelineRow> rows;
    // The levels are resolved for the moment `from` only. For a targeted level just its number and
    // the flag are used from the result; who is on call later in the span comes from Timeline.
    for (const Roster::LevelResolution& level : roster.ResolveLevels(group, from, &book)) {
        TimelineRow row{QStringLiteral("Level %1").arg(level.level), {}};
        if (level.targeted) {
            row.bars = Bars(book.Timeline(targets[level.level], from, to), labels);
        } else {
            // Its own number pages the whole time.
            TimelineBar bar{from, to, {}};
            // With a person id of 0 there is nobody to name, so the number itself becomes the
            // label.
            for (const Roster::PagedPerson& person : level.people)
                bar.people << (person.personId != 0 ? Label(labels, person.personId)
                                                    : person.number);
            row.bars.push_back(bar);
        }
        rows.push_back(row);
    }
    return rows;
}

// The result is a single row: the outer braces make the vector, the inner ones the row with its
// label and bars. The target is given to Timeline as a list of one.
std::vector<TimelineRow> TargetTimeline(Roster& roster, const LevelTarget& target, qint64 from,
                                        qint64 to) {
    const OnCallBook book = roster.LoadOnCallBook();
    return {{roster.TargetText(target),
             Bars(book.Timeline({target}, from, to), Labels(roster.People()))}};
}

// Builds the pages in the order of their tabs. On each list page the menu gets all its items
// before AddListWithButtons is called, as an item added later would have no button. UpdateActions
// comes last because it uses lists and actions from several pages.
SchedulesPanel::SchedulesPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("picSchedules"));
    m_tabSchedules = new QTabWidget(this);
    m_tabSchedules->setObjectName(QStringLiteral("tabSchedules"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tabSchedules);

    // Binds a handler to this panel. The member pointer is captured by value, as the items are
    // triggered after the constructor has returned.
    const auto item = [this](QMenu* menu, const char* name, const QString& caption,
                             void (SchedulesPanel::*slot)()) {
        return NewMenuItem(menu, name, caption, [this, slot] { (this->*slot)(); });
    };
    const auto pageLayout = [](QWidget* page) {
        auto* box = new QVBoxLayout(page);
        box->setContentsMargins(4, 4, 4, 4);
        return box;
    };

    // Who is on call, for the next 14 days.
    QWidget* timeline = NewPage("pagTimeline", QStringLiteral("Who Is On Call"));
    m_cboTimeline = new QComboBox(timeline);
    m_cboTimeline->setObjectName(QStringLiteral("cboTimeline"));
    m_cboTimeline->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_lblTimeline = new QLabel(timeline);
    m_lblTimeline->setObjectName(QStringLiteral("lblTimeline"));
    // Without this the label would guess the format and might treat a text that looks like markup
    // as such.
    m_lblTimeline->setTextFormat(Qt::PlainText);
    m_ctlTimeline = new OnCallTimeline(timeline);
    auto* chooser = new QHBoxLayout;
    chooser->addWidget(NewLabel(timeline, "lblFor", QStringLiteral("&For"), m_cboTimeline));
    chooser->addWidget(m_cboTimeline);
    chooser->addWidget(m_lblTimeline, 1);
    QVBoxLayout* timelineLayout = pageLayout(timeline);
    timelineLayout->addLayout(chooser);
    timelineLayout->addWidget(m_ctlTimeline);
    timelineLayout->addStretch();
    // Serves a choice made in the box. FillChooser blocks this signal while it refills the box,
    // and Refresh then calls RefreshTimeline itself.
    connect(m_cboTimeline, &QComboBox::currentIndexChanged, this, &SchedulesPanel::RefreshTimeline);

    QWidget* rotations = NewPage("pagRotations", QStringLiteral("Rotations"));
    m_lsvRotations =
        NewReportList(rotations, "lsvRotations",
                      {QStringLiteral("Rotation"), QStringLiteral("Zone"), QStringLiteral("Shifts"),
                       QStringLiteral("Length"), QStringLiteral("First hand-over"),
                       QStringLiteral("People"), QStringLiteral("On call now")});
    QMenu* rotationMenu = NewListMenu(m_lsvRotations, "mnuRotations", QStringLiteral("Rotations"));
    item(rotationMenu, "mnuRotationAdd", QStringLiteral("Add…"),
         &SchedulesPanel::mnuRotationAdd_Click);
    // Edit and Remove are kept together because the same condition enables both: a selected
    // rotation. Add needs none and is not kept.
    m_needsRotation = {item(rotationMenu, "mnuRotationEdit", QStringLiteral("Edit…"),
                            &SchedulesPanel::mnuRotationEdit_Click),
                       item(rotationMenu, "mnuRotationRemove", QStringLiteral("Remove"),
                            &SchedulesPanel::mnuRotationRemove_Click)};
    AddListWithButtons(pageLayout(rotations), m_lsvRotations, rotationMenu,
                       QStringLiteral("Rotations: people take shifts in turn"));

    QWidget* schedules = NewPage("pagSchedules", QStringLiteral("Schedules"));
    m_lsvSchedules = NewReportList(
        schedules, "lsvSchedules",
        {QStringLiteral("Schedule"), QStringLiteral("Zone"), QStringLiteral("Hand-over notices"),
         QStringLiteral("Rules"), QStringLiteral("Overrides")});
    QMenu* scheduleMenu = NewListMenu(m_lsvSchedules, "mnuSchedules", QStringLiteral("Schedules"));
    item(scheduleMenu, "mnuScheduleAdd", QStringLiteral("Add…"),
         &SchedulesPanel::mnuScheduleAdd_Click);
    m_needsSchedule = {item(scheduleMenu, "mnuScheduleEdit", QStringLiteral("Edit…"),
                            &SchedulesPanel::mnuScheduleEdit_Click),
                       item(scheduleMenu, "mnuScheduleRemove", QStringLiteral("Remove"),
                            &SchedulesPanel::mnuScheduleRemove_Click)};
    // Holds the overrides of all schedules, not just those of the selected one, which is why the
    // schedule's name is the first column.
    m_lsvOverrides =
        NewReportList(schedules, "lsvOverrides",
                      {QStringLiteral("Schedule"), QStringLiteral("Change"),
                       QStringLiteral("Person"), QStringLiteral("By"), QStringLiteral("From"),
                       QStringLiteral("To"), QStringLiteral("Reason"), QStringLiteral("Set by")});
    QMenu* overrideMenu = NewListMenu(m_lsvOverrides, "mnuOverrides", QStringLiteral("Overrides"));
    item(overrideMenu, "mnuOverrideAdd", QStringLiteral("Add…"),
         &SchedulesPanel::mnuOverrideAdd_Click);
    m_mnuOverrideRemove = item(overrideMenu, "mnuOverrideRemove", QStringLiteral("Remove"),
                               &SchedulesPanel::mnuOverrideRemove_Click);
    QVBoxLayout* scheduleLayout = pageLayout(schedules);
    AddListWithButtons(scheduleLayout, m_lsvSchedules, scheduleMenu,
                       QStringLiteral("Schedules: rules of days and hours, each a person or a "
                                      "rotation"));
    AddListWithButtons(scheduleLayout, m_lsvOverrides, overrideMenu,
                       QStringLiteral("Overrides: a person added, removed or replaced for a "
                                      "while (times in the schedule's zone)"));

    QWidget* maintenance = NewPage("pagMaintenance", QStringLiteral("Maintenance"));
    m_lsvMaintenance =
        NewReportList(maintenance, "lsvMaintenance",
                      {QStringLiteral("Group"), QStringLiteral("From"), QStringLiteral("To"),
                       QStringLiteral("Weekly"), QStringLiteral("At its end"),
                       QStringLiteral("Reason"), QStringLiteral("Set by")});
    QMenu* maintenanceMenu =
        NewListMenu(m_lsvMaintenance, "mnuMaintenance", QStringLiteral("Maintenance"));
    item(maintenanceMenu, "mnuMaintenanceAdd", QStringLiteral("Add…"),
         &SchedulesPanel::mnuMaintenanceAdd_Click);
    m_mnuMaintenanceRemove = item(maintenanceMenu, "mnuMaintenanceRemove", QStringLiteral("Remove"),
                                  &SchedulesPanel::mnuMaintenanceRemove_Click);
    AddListWithButtons(pageLayout(maintenance), m_lsvMaintenance, maintenanceMenu,
                       QStringLiteral("Maintenance windows: alerts are taken, nobody is paged "
                                      "(times in %1)")
                           .arg(LocalZone()));

    // One slot is enough for the four lists: UpdateActions looks at each of them, whichever sent
    // the signal.
    for (QTreeWidget* list : {m_lsvRotations, m_lsvSchedules, m_lsvOverrides, m_lsvMaintenance})
        connect(list, &QTreeWidget::itemSelectionChanged, this, &SchedulesPanel::UpdateActions);
    // The edit handlers find the entry through the selection and return when there is none, so the
    // arguments of the signal are not needed.
    connect(m_lsvRotations, &QTreeWidget::itemDoubleClicked, this,
            &SchedulesPanel::mnuRotationEdit_Click);
    connect(m_lsvSchedules, &QTreeWidget::itemDoubleClicked, this,
            &SchedulesPanel::mnuScheduleEdit_Click);
    UpdateActions();
}

// Tabs stand in the order of the calls, and the tab widget owns the page.
QWidget* SchedulesPanel::NewPage(const char* name, const QString& title) {
    auto* page = new QWidget(m_tabSchedules);
    page->setObjectName(QLatin1String(name));
    m_tabSchedules->addTab(page, title);
    return page;
}

// Reading again on each showing also moves the timeline's start to the present moment.
void SchedulesPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
}

// Gives 0 when nothing is selected. The handlers take that as "no entry", so a real id must not be
// 0.
qint64 SchedulesPanel::SelectedId(const QTreeWidget* list) {
    const QTreeWidgetItem* selected = SelectedItem(list);
    return selected ? selected->data(0, kIdRole).toLongLong() : 0;
}

void SchedulesPanel::Refresh() {
    // Taken once, so that "On call now" means the same moment in every row.
    const qint64 now = Now();
    // Both ids must be read before the lists are cleared. The selections of overrides and windows
    // are not carried over, so their Remove items are disabled after a refresh until a row is
    // chosen again.
    const qint64 rotation = SelectedId(m_lsvRotations);
    const qint64 schedule = SelectedId(m_lsvSchedules);
    std::vector<MaintenanceEntry> windows;
    OnCallBook book;
    // The people, the entries that refer to them and the book are read in one call. The groups are
    // not among them; FillChooser reads those.
    ReadRoster([&](Roster& r) {
        m_people = r.People();
        m_rotations = r.Rotations();
        m_schedules = r.Schedules();
        windows = r.Maintenances();
        book = r.LoadOnCallBook();
    });
    const std::map<qint64, QString> labels = Labels(m_people);
    // Puts the selection back on the row whose id was selected before. If none was, or the entry
    // is gone, no row matches and nothing is selected. Current and selected are both set because
    // SelectedItem asks for both.
    const auto keep = [](QTreeWidget* list, QTreeWidgetItem* item, qint64 id, qint64 selected) {
        if (id != selected) return;
        list->setCurrentItem(item);
        item->setSelected(true);
    };

    // These lists keep their signals while they are filled, so UpdateActions may run in between.
    // It only looks at selections, and the call at the end of Refresh settles the result.
    m_lsvRotations->clear();
    for (const RotationEntry& e : m_rotations) {
        // Empty when nobody has the shift at this moment, which the last column shows as "nobody".
        const std::optional<qint64> onCall = book.RotationAt(e.id, now);
        keep(m_lsvRotations,
             NewEntry(m_lsvRotations, e.id,
                      {e.name, e.zone, e.kind, QString::number(e.length), e.firstHandover,
                       PeopleListText(e.people, m_people),
                       onCall ? Label(labels, *onCall) : QStringLiteral("nobody")}),
             e.id, rotation);
    }
    m_lsvSchedules->clear();
    m_lsvOverrides->clear();
    for (const ScheduleEntry& e : m_schedules) {
        // The rules come one to a line, but a row of the list is to stay one line high: "a" and
        // "b" on two lines become "a; b".
        QString rules = RuleLinesText(e.rules, m_people, m_rotations);
        rules.replace(QLatin1Char('\n'), QStringLiteral("; "));
        keep(m_lsvSchedules,
             NewEntry(
                 m_lsvSchedules, e.id,
                 {e.name, e.zone, YesNo(e.notices), rules, QString::number(e.overrides.size())}),
             e.id, schedule);
        // The times are written in the schedule's own zone, not this machine's. The "By" column is
        // filled only when the override has a replacement.
        for (const OverrideEntry& o : e.overrides)
            NewEntry(
                m_lsvOverrides, o.id,
                {e.name, o.kind, Label(labels, o.person),
                 o.replacement ? Label(labels, *o.replacement) : QString(),
                 LocalMomentText(o.start, e.zone), LocalMomentText(o.end, e.zone), o.reason, o.by});
    }
    m_lsvMaintenance->clear();
    // Windows are written without a zone argument, unlike overrides; the caption of their page
    // names the local zone to go with that.
    for (const MaintenanceEntry& w : windows)
        NewEntry(m_lsvMaintenance, w.id,
                 {w.group, LocalMomentText(w.start), LocalMomentText(w.end), YesNo(w.weekly),
                  w.drop ? QStringLiteral("ends its alerts") : QStringLiteral("pages its alerts"),
                  w.reason, w.by});
    // The chooser goes first, since RefreshTimeline draws what is chosen there. As FillChooser
    // blocks the signal, the timeline would stay as it was without the second call.
    FillChooser();
    RefreshTimeline();
    UpdateActions();
}

// Each item carries a pair of texts: an empty kind with the group's code, or a target kind with
// the id, so that schedule 7 has the schedule kind and "7". RefreshTimeline and
// mnuMaintenanceAdd_Click tell a group by the empty kind, so the form of the pair must stay the
// same in all three.
void SchedulesPanel::FillChooser() {
    const QSignalBlocker quiet(m_cboTimeline);
    // Read before the box is cleared. The choice is found again by its data and not its caption,
    // so a renamed schedule or rotation stays chosen.
    const QVariant chosen = m_cboTimeline->currentData();
    m_cboTimeline->clear();
    for (const GroupEntry& group : ReadGroups())
        m_cboTimeline->addItem(QStringLiteral("Group ") + group.code,
                               QStringList{QString(), group.code});
    for (const ScheduleEntry& s : m_schedules)
        m_cboTimeline->addItem(QStringLiteral("Schedule ") + s.name,
                               QStringList{QLatin1String(kTargetSchedule), QString::number(s.id)});
    for (const RotationEntry& r : m_rotations)
        m_cboTimeline->addItem(QStringLiteral("Rotation ") + r.name,
                               QStringList{QLatin1String(kTargetRotation), QString::number(r.id)});
    // findData gives -1 when the earlier choice is gone, and max turns that into 0, the first
    // item. In an empty box index 0 does not exist, so nothing is chosen.
    m_cboTimeline->setCurrentIndex(std::max(0, m_cboTimeline->findData(chosen)));
}

void SchedulesPanel::RefreshTimeline() {
    const QStringList chosen = m_cboTimeline->currentData().toStringList();
    const qint64 from = Now();
    const qint64 to = from + kTimelineSeconds;
    std::vector<TimelineRow> rows;
    QString zone;
    // With nothing chosen the list is empty, not a pair. The rows then stay empty, and SetRows
    // below still runs and replaces what was drawn before.
    if (chosen.size() == 2) {
        const QString kind = chosen[0];
        // An empty kind means the second text is a group's code; otherwise it is an id and is
        // turned back into a number.
        ReadRoster([&](Roster& r) {
            rows = kind.isEmpty() ? GroupTimeline(r, chosen[1], from, to)
                                  : TargetTimeline(r, {kind, chosen[1].toLongLong()}, from, to);
        });
        // A schedule's or rotation's days are those of its own zone.
        for (const ScheduleEntry& e : m_schedules)
            if (kind == QLatin1String(kTargetSchedule) && e.id == chosen[1].toLongLong())
                zone = e.zone;
        // The kind is compared as well as the id, since a schedule and a rotation could have the
        // same number. A group matches neither loop, so its zone stays empty and its days are this
        // machine's.
        for (const RotationEntry& e : m_rotations)
            if (kind == QLatin1String(kTargetRotation) && e.id == chosen[1].toLongLong())
                zone = e.zone;
    }
    // The 14 days are written out in the text, so it has to change together with kTimelineSeconds.
    m_lblTimeline->setText(
        QStringLiteral("from %1 for 14 days; days of %2")
            .arg(LocalMomentText(from, zone), zone.isEmpty() ? LocalZone() : zone));
    // The span is the same one the bars were counted for, which keeps them in line with the drawn
    // range.
    m_ctlTimeline->SetRows(from, to, zone, std::move(rows));
}

// Has to run whenever a selection may have changed. The buttons above the lists share these
// actions and follow along.
void SchedulesPanel::UpdateActions() {
    for (QAction* action : m_needsRotation)
        action->setEnabled(SelectedItem(m_lsvRotations) != nullptr);
    for (QAction* action : m_needsSchedule)
        action->setEnabled(SelectedItem(m_lsvSchedules) != nullptr);
    m_mnuOverrideRemove->setEnabled(SelectedItem(m_lsvOverrides) != nullptr);
    m_mnuMaintenanceRemove->setEnabled(SelectedItem(m_lsvMaintenance) != nullptr);
}

// A "no" or a refused change ends this with the lists untouched. After a successful change Refresh
// clears the lists, so a caller must not use a row pointer once this has returned.
void SchedulesPanel::RemoveAfterAsking(const QString& question,
                                       const std::function<SaveOutcome(Roster&)>& remove) {
    if (!AskYesNo(this, QStringLiteral("Remove"), question)) return;
    if (!ReportOutcome(this, ChangeRoster(remove), QString())) return;
    Refresh();
}

void SchedulesPanel::mnuRotationAdd_Click() {
    // A default entry is what the form starts from, and the people offered are those of the last
    // Refresh.
    OpenSaving(this, new frmRotation(this, RotationEntry{}, m_people),
               [](Roster& r, const RotationEntry& entry) { return r.AddRotation(entry); });
}

void SchedulesPanel::mnuRotationEdit_Click() {
    const qint64 id = SelectedId(m_lsvRotations);
    // With nothing selected the id is 0, which matches no entry, so the check below covers that
    // case too. The form is given the entry as Refresh last read it.
    const auto found = std::find_if(m_rotations.begin(), m_rotations.end(),
                                    [id](const RotationEntry& e) { return e.id == id; });
    if (found == m_rotations.end()) return;
    // Now() stands inside the lambda, so it is the moment of saving and not the one at which the
    // form was opened.
    OpenSaving(this, new frmRotation(this, *found, m_people),
               [](Roster& r, const RotationEntry& entry) { return r.SaveRotation(entry, Now()); });
}

void SchedulesPanel::mnuRotationRemove_Click() {
    const qint64 id = SelectedId(m_lsvRotations);
    if (id == 0) return;
    // A nonzero id means that a row is selected, so SelectedItem cannot be null here.
    RemoveAfterAsking(
        QStringLiteral("Remove the rotation %1?").arg(SelectedItem(m_lsvRotations)->text(0)),
        [id](Roster& r) { return r.RemoveRotation(id); });
}

void SchedulesPanel::mnuScheduleAdd_Click() {
    OpenSaving(this, new frmSchedule(this, ScheduleEntry{}, m_people, m_rotations),
               [](Roster& r, const ScheduleEntry& entry) { return r.AddSchedule(entry); });
}

void SchedulesPanel::mnuScheduleEdit_Click() {
    const qint64 id = SelectedId(m_lsvSchedules);
    const auto found = std::find_if(m_schedules.begin(), m_schedules.end(),
                                    [id](const ScheduleEntry& e) { return e.id == id; });
    if (found == m_schedules.end()) return;
    // The form gets the rotations besides the people, since a rule may name either.
    OpenSaving(this, new frmSchedule(this, *found, m_people, m_rotations),
               [](Roster& r, const ScheduleEntry& entry) { return r.SaveSchedule(entry); });
}

void SchedulesPanel::mnuScheduleRemove_Click() {
    const qint64 id = SelectedId(m_lsvSchedules);
    if (id == 0) return;
    RemoveAfterAsking(QStringLiteral("Remove the schedule %1 and its overrides?")
                          .arg(SelectedItem(m_lsvSchedules)->text(0)),
                      [id](Roster& r) { return r.RemoveSchedule(id); });
}

void SchedulesPanel::mnuOverrideAdd_Click() {
    // Goes by the schedules of the last Refresh. An override belongs to a schedule, so with none
    // there is nothing the form could offer.
    if (m_schedules.empty()) {
        ShowWarning(this, QStringLiteral("An override changes a schedule: add a schedule first."));
        return;
    }
    // The schedule selected in the list is passed along, or 0 when there is none. Now() here is
    // the moment the form opens.
    OpenSaving(this,
               new frmOverride(this, m_schedules, m_people, SelectedId(m_lsvSchedules), Now()),
               [](Roster& r, OverrideEntry entry) {
                   // The entry is taken by value so that the operator's name can be set on it just
                   // before it is saved; whatever the form put in that field is replaced.
                   entry.by = Operator();
                   return r.AddOverride(entry);
               });
}

void SchedulesPanel::mnuOverrideRemove_Click() {
    const qint64 id = SelectedId(m_lsvOverrides);
    if (id == 0) return;
    const QTreeWidgetItem* selected = SelectedItem(m_lsvOverrides);
    // Columns 0, 1, 2 and 4 are the schedule, the change, the person and the start. If the headers
    // of the list are reordered, these numbers must follow.
    RemoveAfterAsking(
        QStringLiteral("Remove the override of %1 (%2 %3 from %4)?")
            .arg(selected->text(0), selected->text(1), selected->text(2), selected->text(4)),
        [id](Roster& r) { return r.RemoveOverride(id); });
}

void SchedulesPanel::mnuMaintenanceAdd_Click() {
    // The group whose timeline is shown comes first.
    const QStringList chosen = m_cboTimeline->currentData().toStringList();
    // Only a group has an empty kind. With a schedule, a rotation or nothing chosen, the form is
    // opened without a group.
    const QString group = chosen.size() == 2 && chosen[0].isEmpty() ? chosen[1] : QString();
    OpenSaving(this, new frmMaintenance(this, group, Now()), [](Roster& r, MaintenanceEntry entry) {
        entry.by = Operator();
        return r.AddMaintenance(entry);
    });
}

void SchedulesPanel::mnuMaintenanceRemove_Click() {
    const qint64 id = SelectedId(m_lsvMaintenance);
    if (id == 0) return;
    const QTreeWidgetItem* selected = SelectedItem(m_lsvMaintenance);
    // Here the columns are the group and the start, again tied to the order of the headers. The id
    // is captured by value and does not depend on the row, which Refresh deletes.
    RemoveAfterAsking(QStringLiteral("Remove the maintenance window of %1 from %2? Its group is "
                                     "paged again at once.")
                          .arg(selected->text(0), selected->text(1)),
                      [id](Roster& r) { return r.RemoveMaintenance(id); });
}

}  // namespace kestrins
