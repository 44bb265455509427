#include "schema.h"

#include <QRegularExpression>

namespace kestrins {

namespace {

// The clock functions that read the program's clock (the data layer passes its offset to the
// session as kestrins.clock_offset). The offset moves the instant, and the session's time zone
// (the program's) turns it into local time, as the program's own clock does.
const char* const kNowFunction =
    "create or replace function public.now() returns text language sql volatile as $$"
    " select to_char((pg_catalog.clock_timestamp() + pg_catalog.make_interval(secs =>"
    " coalesce(nullif(pg_catalog.current_setting('kestrins.clock_offset', true), ''),"
    " '0')::double precision))::timestamp, 'YYYY-MM-DD HH24:MI:SS') $$";

const char* const kDateFunction =
    "create or replace function public.\"date\"() returns text language sql volatile as $$"
    " select pg_catalog.left(public.now(), 10) || ' 00:00:00' $$";

// Intervals as in the program's own date functions: yyyy, q, m, d/y/w, ww, h, n, s.
const char* const kDateAddFunction =
    "create or replace function public.dateadd(i text, n bigint, d text) returns text"
    " language plpgsql stable as $$"
    " declare t timestamp; u text := pg_catalog.lower(pg_catalog.btrim(i));"
    " begin"
    "  if n is null or d is null then return null; end if;"
    "  t := pg_catalog.btrim(d)::timestamp;"
    "  t := case u"
    "   when 'yyyy' then t + pg_catalog.make_interval(years => n::int)"
    "   when 'q' then t + pg_catalog.make_interval(months => (n * 3)::int)"
    "   when 'm' then t + pg_catalog.make_interval(months => n::int)"
    "   when 'd' then t + pg_catalog.make_interval(days => n::int)"
    "   when 'y' then t + pg_catalog.make_interval(days => n::int)"
    "   when 'w' then t + pg_catalog.make_interval(days => n::int)"
    "   when 'ww' then t + pg_catalog.make_interval(days => (n * 7)::int)"
    "   when 'h' then t + pg_catalog.make_interval(hours => n::int)"
    "   when 'n' then t + pg_catalog.make_interval(mins => n::int)"
    "   when 's' then t + pg_catalog.make_interval(secs => n)"
    "   end;"
    "  if t is null then raise exception 'dateadd: invalid interval or date'; end if;"
    "  return pg_catalog.to_char(t, 'YYYY-MM-DD HH24:MI:SS');"
    " end $$";

// Boundaries crossed from a to b: seconds, minutes and hours of wall-clock time, days by date,
// weeks by Sundays, months and years by the calendar.
const char* const kDateDiffFunction =
    "create or replace function public.datediff(i text, a text, b text) returns bigint"
    " language plpgsql stable as $$"
    " declare ta timestamp; tb timestamp; u text := pg_catalog.lower(pg_catalog.btrim(i));"
    "  sa bigint; sb bigint;"
    " begin"
    "  if a is null or b is null then return null; end if;"
    "  ta := pg_catalog.btrim(a)::timestamp; tb := pg_catalog.btrim(b)::timestamp;"
    "  sa := pg_catalog.floor(extract(epoch from ta))::bigint;"
    "  sb := pg_catalog.floor(extract(epoch from tb))::bigint;"
    "  case u"
    "   when 'yyyy' then return extract(year from tb)::bigint - extract(year from ta)::bigint;"
    "   when 'q' then return (extract(year from tb)::bigint - extract(year from ta)::bigint) * 4"
    "    + (extract(month from tb)::bigint - 1) / 3 - (extract(month from ta)::bigint - 1) / 3;"
    "   when 'm' then return (extract(year from tb)::bigint - extract(year from ta)::bigint) * 12"
    "    + extract(month from tb)::bigint - extract(month from ta)::bigint;"
    "   when 'd', 'y', 'w' then return tb::date - ta::date;"
    "   when 'ww' then return pg_catalog.floor((pg_catalog.to_char(tb, 'J')::bigint + 1) / 7.0)"
    "    - pg_catalog.floor((pg_catalog.to_char(ta, 'J')::bigint + 1) / 7.0);"
    "   when 'h' then return pg_catalog.floor(sb / 3600.0) - pg_catalog.floor(sa / 3600.0);"
    "   when 'n' then return pg_catalog.floor(sb / 60.0) - pg_catalog.floor(sa / 60.0);"
    "   when 's' then return sb - sa;"
    "   else raise exception 'datediff: invalid interval or date';"
    "  end case;"
    " end $$";

// Now() is the program's clock (see jetdate.h); date-times are 'YYYY-MM-DD HH:MM:SS' text,
// and on a database server in the C collation, so that they compare as the stored text does in
// the file. Group codes compare without regard to case wherever they are stored.
const std::vector<SchemaStep>& Steps() {
    static const std::vector<SchemaStep> steps = {
        // 1: the tables of the first version, with the two counter rows. The two counters that
        // feed tboutqueue.msgcode start far apart (msgcode at 0, outcode at 500,000,000), so
        // that the codes they hand out cannot meet for the life of the system.
        {1,
         "select msgcode from tbnumbers where 1=0",
         {
             // What a database server lacks: the case-blind collation "nocase", and the clock
             // functions.
             {"create collation nocase"
              " (provider = icu, locale = 'und-u-ks-level2', deterministic = false)",
              kServerOnly},
             {kNowFunction, kServerOnly},
             {kDateFunction, kServerOnly},
             {kDateAddFunction, kServerOnly},
             {kDateDiffFunction, kServerOnly},

             {"create table tbnumbers (msgcode {int}, incode {int}, outcode {int}{rowid})"},
             {"create table tbalertnum ("
              " rsp_code {int}, alr_code {int}, lvl_code {int}, rsp_time {int}{rowid})"},
             {"create table tbalertgrp ("
              " grp_code text collate nocase not null primary key,"
              " grp_desc text)"},
             {"create table tbalertusr ("
              " grp_code text collate nocase not null,"
              " usr_lvl {int} not null,"
              " usr_mobile text,"
              " unique (grp_code, usr_lvl))"},
             {"create table tbIPAllowed ("
              " IP11 {int} not null, IP21 {int} not null, IP31 {int} not null, IP41 {int} not null,"
              " unique (IP11, IP21, IP31, IP41))"},
             {"create table tbalert ("
              " alr_code {int} not null unique,"
              " grp_code text collate nocase,"
              " msg_text text,"
              " usr_lvl {int},"
              " date_created {ctext} default ({now}))"},
             {"create index tbalert_created on tbalert (date_created)"},
             {"create table tbalertlvl ("
              " lvl_code {int} not null unique,"
              " rsp_code {int},"
              " alr_code {int},"
              " usr_lvl {int},"
              " lvl_sts text,"
              " lvl_out_date {ctext} default ({now}),"
              " lvl_ack_date {ctext},"
              " date_created {ctext} default ({now}))"},
             {"create index tbalertlvl_alert on tbalertlvl (alr_code)"},
             {"create index tbalertlvl_created on tbalertlvl (date_created)"},
             {"create table tbalertnew ("
              " rsp_code {int} not null unique,"
              " alr_code {int},"
              " lvl_code {int},"
              " grp_code text collate nocase,"
              " msg_text text,"
              " usr_lvl {int},"
              " lvl_out_date {ctext} default ({now}),"
              " date_created {ctext} default ({now}))"},
             // The escalation scan runs every second: overdue rows are found through this index.
             {"create index tbalertnew_out on tbalertnew (lvl_out_date)"},
             {"create index tbalertnew_created on tbalertnew (date_created)"},
             {"create table tboutqueue ("
              " msgcode {int} not null unique,"
              " msgno text,"
              " msgcontent text,"
              " msgtype {int} default 1,"
              " msgout {ctext} default ({now}),"
              " msgoutpri {int} default 5,"
              " msgstatus text,"
              " status text)"},
             // The dispatcher takes the most urgent due row: lowest priority value, earliest
             // time.
             {"create index tboutqueue_next on tboutqueue (msgoutpri, msgout)"},
             {"create table tbinqueue ("
              " msgcode {int} not null,"
              " msgfrom text,"
              " msgcontent text,"
              " msgtype {int},"
              " msgreqtype {int},"
              " msgcreated {ctext} default ({now}){rowid})"},
             {"create index tbinqueue_created on tbinqueue (msgcreated)"},
             {"create table tbintemp ("
              " msgfrom text not null unique,"
              " msgcontent text,"
              " msgtype {int},"
              " msgreqtype {int})"},
             {"create table tbaddrs (addrno text, addrnam1 text, addrnam2 text)"},
             {"create index tbaddrs_no on tbaddrs (addrno)"},
             {"insert into tbnumbers (msgcode, incode, outcode) values (0, 0, 500000000)"},
             {"insert into tbalertnum (rsp_code, alr_code, lvl_code, rsp_time) "
              "values (0, 0, 0, 10)"},
         }},
        // 2: sending with retries: how often a queued message was tried, since when, why it
        // failed last, and the alert level (response code) it pages.
        {2,
         "select msgtries, msgfirst, msgreason, rsp_code from tboutqueue where 1=0",
         {{"alter table tboutqueue add column msgtries {int} default 0"},
          {"alter table tboutqueue add column msgfirst {ctext}"},
          {"alter table tboutqueue add column msgreason text"},
          {"alter table tboutqueue add column rsp_code {int}"}}},
        // 3: every part that went out, with the network's message reference and what its
        // status report said. Kept a month, like the alerts.
        {3,
         "select msgcode from tbsent where 1=0",
         {{"create table tbsent ("
           " msgcode {int} not null,"
           " msgpart {int} not null,"
           " msgparts {int} not null,"
           " msgno text,"
           " msgref {int},"
           " rsp_code {int},"
           " msgsent {ctext} default ({now}),"
           " dlv_sts text,"
           " dlv_status {int},"
           " dlv_date {ctext},"
           " date_created {ctext} default ({now}){rowid})"},
          {"create index tbsent_ref on tbsent (msgref)"},
          {"create index tbsent_created on tbsent (date_created)"}}},
        // 4: a member's name beside the mobile number (optional).
        {4,
         "select usr_name from tbalertusr where 1=0",
         {{"alter table tbalertusr add column usr_name text"}}},
        // 5: on-call practice per group: its own response time (minutes; null: the global
        // one), how many times the levels start again after the last one expired, whether the
        // people paged are told of an acknowledgement, and of a resolve.
        {5,
         "select grp_rsp_time, grp_repeat, grp_confirm, grp_notify_resolve from tbalertgrp "
         "where 1=0",
         {{"alter table tbalertgrp add column grp_rsp_time {int}"},
          {"alter table tbalertgrp add column grp_repeat {int} default 0"},
          {"alter table tbalertgrp add column grp_confirm {int} default 0"},
          {"alter table tbalertgrp add column grp_notify_resolve {int} default 0"}}},
        // 6: an alert's key (a client's name for the problem), how many requests it took,
        // which round of the levels it is in, and how it ended when that was not an
        // acknowledgement ('Resolved', 'Unanswered').
        {6,
         "select alr_key, alr_count, alr_round, alr_sts from tbalert where 1=0",
         {{"alter table tbalert add column alr_key {ctext}"},
          {"alter table tbalert add column alr_count {int} default 1"},
          {"alter table tbalert add column alr_round {int} default 0"},
          {"alter table tbalert add column alr_sts text"},
          {"create index tbalert_key on tbalert (grp_code, alr_key)"}}},
        // 7: when a queued message was queued: the age of the queue is measured from it. Rows
        // queued before the column existed have none and count from msgout.
        {7,
         "select msgcreated from tboutqueue where 1=0",
         {{"alter table tboutqueue add column msgcreated {ctext}"}}},
        // 8: several servers on one database: which server has taken a queued message and
        // when.
        {8,
         "select msgclaim, msgclaimed from tboutqueue where 1=0",
         {{"alter table tboutqueue add column msgclaim text"},
          {"alter table tboutqueue add column msgclaimed {ctext}"}}},
        // 9: one row per running server, written every few seconds.
        {9,
         "select srv_id from tbservers where 1=0",
         {{"create table tbservers ("
           " srv_id text not null primary key,"
           " srv_host text,"
           " srv_pid {int},"
           " srv_started {ctext},"
           " srv_seen {ctext},"
           " srv_leader {int} default 0)"}}},
        // 10: which channel sends a queued row (sms, ...); a row without one is an SMS.
        {10,
         "select msgchannel from tboutqueue where 1=0",
         {{"alter table tboutqueue add column msgchannel text"}}},
        // 11: which modem sent a part and which received one: a status report is matched to
        // the parts its own modem sent, and the parts of two messages from one sender that two
        // modems receive at once are joined apart. tbintemp held one row per sender; it is
        // made again, keyed by sender and modem.
        {11,
         "select s.msgmodem, t.msgmodem from tbsent s, tbintemp t where 1=0",
         {{"alter table tbsent add column msgmodem text"},
          {"create table tbintemp_new (msgfrom text not null, msgcontent text, msgtype {int},"
           " msgreqtype {int}, msgmodem text)"},
          {"insert into tbintemp_new (msgfrom,msgcontent,msgtype,msgreqtype)"
           " select msgfrom,msgcontent,msgtype,msgreqtype from tbintemp"},
          {"drop table tbintemp"},
          {"alter table tbintemp_new rename to tbintemp"},
          {"create unique index tbintemp_sender on tbintemp (msgfrom, msgmodem)"}}},
        // 12: claims live by their server's heartbeat: the heartbeat's time on the database's
        // clock (seconds since 1970), and the server whose claim on a queued message lapsed
        // while it was sending it.
        {12,
         "select s.srv_beat, q.msgclaimlast from tbservers s, tboutqueue q where 1=0",
         {{"alter table tbservers add column srv_beat {int}"},
          {"alter table tboutqueue add column msgclaimlast text"}}},
        // 13: the lead's fencing token: the epoch a server takes with the lead, which every
        // escalation batch checks in its own transaction (one row).
        {13,
         "select lead_epoch from tblead where 1=0",
         {{"create table tblead (lead_key {int} primary key, lead_epoch {int} not null,"
           " lead_holder text)"},
          {"insert into tblead (lead_key, lead_epoch) values (1, 0)"}}},
        // 14: every move of the pending times after local time went back, applied once per
        // database however many servers saw it.
        {14,
         "select shift_key from tbtimeshift where 1=0",
         {{"create table tbtimeshift (shift_key text not null primary key,"
           " shift_seconds {int}, shift_at {ctext})"}}},
        // 15: the clock functions of a database server as they are now, also where an early
        // version made them otherwise (its now() added the offset after the conversion to
        // local time). Nothing on the file.
        {15,
         "select 1 as v from tbschema where version=15",
         {{kNowFunction, kServerOnly},
          {kDateFunction, kServerOnly},
          {kDateAddFunction, kServerOnly},
          {kDateDiffFunction, kServerOnly}}},
        // 16: people. A person has a stable id, a name (unique without regard to case; none
        // for a person known only by a number) and contact points in order (kind 'sms' with a
        // number); a level of a group names a person. Each number the levels had becomes one
        // person, with the name a level gave it and that number as its contact point: two
        // numbers under one name keep the number beside it. A level whose number is empty,
        // and a level written later without a person, pages its own number as before.
        {16,
         "select per_id from tbperson where 1=0",
         {{"create table tbperson (per_id {int} not null primary key,"
           " per_name text collate nocase unique)"},
          {"create table tbcontact (per_id {int} not null, cnt_pos {int} not null,"
           " cnt_kind text not null, cnt_value text not null,"
           " unique (per_id, cnt_kind, cnt_value))"},
          {"create index tbcontact_value on tbcontact (cnt_value)"},
          {"alter table tbalertusr add column per_id {int}"},
          {"insert into tbperson (per_id, per_name)"
           " select row_number() over (order by m),"
           " case when count(nm) over (partition by lower(nm)) > 1 then nm || ' (' || m || ')'"
           " else nm end"
           " from (select usr_mobile as m, max(nullif(usr_name, '')) as nm from tbalertusr"
           " where usr_mobile <> '' group by usr_mobile) x"},
          {"insert into tbcontact (per_id, cnt_pos, cnt_kind, cnt_value)"
           " select row_number() over (order by usr_mobile), 1, 'sms', usr_mobile"
           " from tbalertusr where usr_mobile <> '' group by usr_mobile"},
          {"update tbalertusr set per_id = (select c.per_id from tbcontact c"
           " where c.cnt_kind = 'sms' and c.cnt_value = tbalertusr.usr_mobile)"}}},
        // 17: client entries, and turns in the queue. An entry is an IPv4 or IPv6 address or a
        // block of either, with an optional name, the hash of its token, the groups it may page
        // (none: all) and the
        // most alerts a minute it may raise (0: no limit). Each address of tbIPAllowed
        // becomes an entry; the table stays, and a row written into it later still admits its
        // address. An alert remembers the entry that raised it, so that keys are per entry;
        // an alert of an earlier version has none and is any entry's.
        {17,
         "select cli_id from tbclient where 1=0",
         {{"create table tbclient (cli_id {int} not null primary key,"
           " cli_address text not null unique, cli_name text, cli_token text, cli_groups text,"
           " cli_rate {int} default 0)"},
          {"insert into tbclient (cli_id, cli_address)"
           " select row_number() over (order by IP11, IP21, IP31, IP41),"
           " IP11 || '.' || IP21 || '.' || IP31 || '.' || IP41"
           " from (select distinct IP11, IP21, IP31, IP41 from tbIPAllowed) x"},
          {"alter table tbalert add column alr_client {int}"},
          // The queue takes its messages in turn across groups: a message's turn is one more
          // than its group's last waiting one, and never below the lowest turn waiting, so one
          // group's flood cannot hold back another group's first page.
          {"alter table tboutqueue add column msggroup text"},
          {"alter table tboutqueue add column msgturn {int} default 1"},
          {"create index tboutqueue_turn on tboutqueue (msgoutpri, msgturn, msgout)"}}},
        // 18: random response codes and the wrong ones. A new random code is checked against
        // every table that names levels by their code, through these indexes. A reply whose
        // code matched no level its sender may acknowledge is kept an hour (the sender as
        // counted, the time in seconds since 1970 on the program's clock), so that every
        // server of a database counts a sender's wrong codes together.
        {18,
         "select wc_sender, wc_at from tbwrongcode where 1=0",
         {{"create index tbalertlvl_rsp on tbalertlvl (rsp_code)"},
          {"create index tbsent_rsp on tbsent (rsp_code)"},
          {"create index tboutqueue_rsp on tboutqueue (rsp_code)"},
          {"create table tbwrongcode (wc_sender text not null, wc_at {int} not null)"},
          {"create index tbwrongcode_sender on tbwrongcode (wc_sender, wc_at)"},
          {"create index tbwrongcode_at on tbwrongcode (wc_at)"}}},
        // 19: the monitoring world's intake. An integration is a named key (its hash; the key
        // itself is shown once) that raises alerts for one group, of kind 'events' or
        // 'alertmanager', with the most alerts a minute it may raise (0: no limit). A heartbeat
        // expects a beat every hb_every seconds; the last beat and the start of a miss are
        // seconds since 1970 on the program's clock. An alert's queue priority (none: 5, as
        // before); who acknowledged a level and through which path ('sms', 'request', 'api').
        // Two indexes for keyed requests and the queue's turns.
        {19,
         "select int_id, hb_name from tbintegration, tbheartbeat where 1=0",
         {{"create table tbintegration (int_id {int} not null primary key,"
           " int_name text collate nocase not null unique,"
           " int_group text collate nocase not null, int_kind text not null,"
           " int_key text not null unique, int_rate {int} default 0,"
           " int_created {ctext} default ({now}))"},
          {"create table tbheartbeat (hb_name text collate nocase not null primary key,"
           " hb_group text collate nocase not null, hb_every {int} not null,"
           " hb_last {int}, hb_missed {int}, hb_created {ctext} default ({now}))"},
          {"alter table tbalert add column alr_priority {int}"},
          {"alter table tbalertlvl add column lvl_ack_by text"},
          {"alter table tbalertlvl add column lvl_ack_via text"},
          // A keyed request looks for its waiting alert, and a new message for its group's
          // last turn, through an index: with thousands waiting, neither reads them all.
          {"create index tbalertnew_alert on tbalertnew (alr_code)"},
          {"create index tboutqueue_group on tboutqueue (msggroup, msgturn)"}}},
        // 20: on call. A rotation hands over from one person of its list to the next every
        // rot_length hours, days or weeks (rot_kind), counted in its zone from its first
        // hand-over (a local date-time); a list edited mid-shift keeps the person on call until
        // rot_hold_until (seconds since 1970). A schedule's rules put a person, or a rotation's
        // person, on call on some weekdays (a bit per day, Monday first) between two local
        // times; its overrides add, remove or replace a person for a span (seconds since 1970).
        // A level of a group may name people, schedules and rotations (tblvltarget); a level
        // that names none pages its tbalertusr number as before. A group's maintenance windows
        // hold its pages. Each level records the people it paged; an alert held by a window
        // names it.
        {20,
         "select rot_id, sch_id, mnt_id from tbrotation, tbschedule, tbmaint where 1=0",
         {{"create table tbrotation (rot_id {int} not null primary key,"
           " rot_name text collate nocase not null unique, rot_zone text not null,"
           " rot_kind text not null, rot_length {int} not null, rot_start text not null,"
           " rot_hold_per {int}, rot_hold_until {int}, rot_created {ctext} default ({now}))"},
          {"create table tbrotmember (rot_id {int} not null, rm_pos {int} not null,"
           " per_id {int} not null, primary key (rot_id, rm_pos))"},
          {"create table tbschedule (sch_id {int} not null primary key,"
           " sch_name text collate nocase not null unique, sch_zone text not null,"
           " sch_notices {int} default 0, sch_noticed {int},"
           " sch_created {ctext} default ({now}))"},
          {"create table tbschedrule (sch_id {int} not null, sr_pos {int} not null,"
           " sr_days {int} not null, sr_start text not null, sr_end text not null,"
           " per_id {int}, rot_id {int}, primary key (sch_id, sr_pos))"},
          {"create table tboverride (ovr_id {int} not null primary key,"
           " sch_id {int} not null, ovr_kind text not null, ovr_start {int} not null,"
           " ovr_end {int} not null, per_id {int} not null, ovr_with {int},"
           " ovr_reason text, ovr_by text, ovr_created {ctext} default ({now}))"},
          {"create index tboverride_sch on tboverride (sch_id, ovr_end)"},
          {"create table tblvltarget (grp_code text collate nocase not null,"
           " usr_lvl {int} not null, tg_pos {int} not null, per_id {int}, sch_id {int},"
           " rot_id {int}, primary key (grp_code, usr_lvl, tg_pos))"},
          {"create table tbmaint (mnt_id {int} not null primary key,"
           " grp_code text collate nocase not null, mnt_start {int} not null,"
           " mnt_end {int} not null, mnt_reason text, mnt_by text,"
           " mnt_weekly {int} default 0, mnt_drop {int} default 0,"
           " mnt_created {ctext} default ({now}))"},
          {"create index tbmaint_grp on tbmaint (grp_code)"},
          {"alter table tbalertlvl add column lvl_paged text"},
          {"alter table tbalert add column alr_hold {int}"}}},
        // 21: how each person is reached. A person's notification rules, as they are written
        // ("sms 0, call 2, email 0": a kind of contact point and the minutes after the level
        // was notified); none is "sms 0", what every person of an earlier version gets. The
        // contact points of kinds 'call' and 'email' need no column of their own. An SMS page
        // that went to a person by e-mail as well, because every modem was down (msgfallback
        // 1): an acknowledgement meanwhile cancels the SMS. Every call placed for a level,
        // with what it came to (answered, busy, noanswer, rejected, failed and why), kept a
        // month like the alerts.
        {21,
         "select p.per_rules, q.msgfallback, c.call_outcome, s.msgreason"
         " from tbperson p, tboutqueue q, tbcall c, tbsent s where 1=0",
         {{"alter table tbperson add column per_rules text"},
          {"alter table tboutqueue add column msgfallback {int}"},
          // A page of another channel than SMS that was given up, with the reason why.
          {"alter table tbsent add column msgreason text"},
          {"create table tbcall ("
           " rsp_code {int},"
           " msgcode {int} not null,"
           " call_number text not null,"
           " call_modem text,"
           " call_outcome text not null,"
           " call_reason text,"
           " call_start {ctext} not null,"
           " call_seconds {int},"
           " date_created {ctext} default ({now}){rowid})"},
          {"create index tbcall_rsp on tbcall (rsp_code)"},
          {"create index tbcall_created on tbcall (date_created)"}}},
    };
    return steps;
}

}  // namespace

const std::vector<SchemaStep>& SchemaSteps() {
    return Steps();
}

int LatestSchemaVersion() {
    return Steps().back().version;
}

QString SchemaSql(const char* sql, SchemaEngine engine) {
    const bool server = engine == SchemaEngine::Server;
    QString text = QString::fromLatin1(sql);
    text.replace(QLatin1String("{int}"),
                 server ? QLatin1String("bigint") : QLatin1String("integer"));
    text.replace(QLatin1String("{ctext}"),
                 server ? QLatin1String("text collate \"C\"") : QLatin1String("text"));
    text.replace(QLatin1String("{now}"),
                 server ? QLatin1String("public.now()") : QLatin1String("Now()"));
    text.replace(QLatin1String("{rowid}"), server ? QLatin1String(", rowid bigint generated always "
                                                                  "as identity")
                                                  : QLatin1String(""));
    return text;
}

QStringList SchemaStepSql(const SchemaStep& step, SchemaEngine engine) {
    QStringList statements;
    for (const SchemaStatement& statement : step.statements)
        if (!statement.serverOnly || engine == SchemaEngine::Server)
            statements << SchemaSql(statement.sql, engine);
    return statements;
}

QString SchemaLedgerSql(SchemaEngine engine) {
    return SchemaSql(
        "create table tbschema (version {int} not null primary key, applied_at {ctext})", engine);
}

QStringList SchemaTables() {
    static const QRegularExpression create(QStringLiteral("^create table (\\w+) "));
    QStringList tables{QStringLiteral("tbschema")};
    for (const SchemaStep& step : Steps()) {
        for (const SchemaStatement& statement : step.statements) {
            const QRegularExpressionMatch match = create.match(QLatin1String(statement.sql));
            const QString table = match.captured(1);
            // A table made only to replace another under its name is not one of its own.
            if (match.hasMatch() && !table.endsWith(QLatin1String("_new"))) tables << table;
        }
    }
    return tables;
}

}  // namespace kestrins
