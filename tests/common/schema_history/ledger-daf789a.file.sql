create table tbnumbers (msgcode integer, incode integer, outcode integer)
--;
create table tbalertnum ( rsp_code integer, alr_code integer, lvl_code integer, rsp_time integer)
--;
create table tbalertgrp ( grp_code text collate nocase not null primary key, grp_desc text)
--;
create table tbalertusr ( grp_code text collate nocase not null, usr_lvl integer not null, usr_mobile text, unique (grp_code, usr_lvl))
--;
create table tbIPAllowed ( IP11 integer not null, IP21 integer not null, IP31 integer not null, IP41 integer not null, unique (IP11, IP21, IP31, IP41))
--;
create table tbalert ( alr_code integer not null unique, grp_code text collate nocase, msg_text text, usr_lvl integer, date_created text default (Now()))
--;
create index tbalert_created on tbalert (date_created)
--;
create table tbalertlvl ( lvl_code integer not null unique, rsp_code integer, alr_code integer, usr_lvl integer, lvl_sts text, lvl_out_date text default (Now()), lvl_ack_date text, date_created text default (Now()))
--;
create index tbalertlvl_alert on tbalertlvl (alr_code)
--;
create index tbalertlvl_created on tbalertlvl (date_created)
--;
create table tbalertnew ( rsp_code integer not null unique, alr_code integer, lvl_code integer, grp_code text collate nocase, msg_text text, usr_lvl integer, lvl_out_date text default (Now()), date_created text default (Now()))
--;
create index tbalertnew_out on tbalertnew (lvl_out_date)
--;
create index tbalertnew_created on tbalertnew (date_created)
--;
create table tboutqueue ( msgcode integer not null unique, msgno text, msgcontent text, msgtype integer default 1, msgout text default (Now()), msgoutpri integer default 5, msgstatus text, status text)
--;
create index tboutqueue_next on tboutqueue (msgoutpri, msgout)
--;
create table tbinqueue ( msgcode integer not null, msgfrom text, msgcontent text, msgtype integer, msgreqtype integer, msgcreated text default (Now()))
--;
create index tbinqueue_created on tbinqueue (msgcreated)
--;
create table tbintemp ( msgfrom text not null unique, msgcontent text, msgtype integer, msgreqtype integer)
--;
create table tbaddrs (addrno text, addrnam1 text, addrnam2 text)
--;
create index tbaddrs_no on tbaddrs (addrno)
--;
insert into tbnumbers (msgcode, incode, outcode) values (0, 0, 500000000)
--;
insert into tbalertnum (rsp_code, alr_code, lvl_code, rsp_time) values (0, 0, 0, 10)
--;
alter table tboutqueue add column msgtries integer default 0
--;
alter table tboutqueue add column msgfirst text
--;
alter table tboutqueue add column msgreason text
--;
alter table tboutqueue add column rsp_code integer
--;
create table tbsent ( msgcode integer not null, msgpart integer not null, msgparts integer not null, msgno text, msgref integer, rsp_code integer, msgsent text default (Now()), dlv_sts text, dlv_status integer, dlv_date text, date_created text default (Now()))
--;
create index tbsent_ref on tbsent (msgref)
--;
create index tbsent_created on tbsent (date_created)
--;
alter table tbalertusr add column usr_name text
--;
alter table tbalertgrp add column grp_rsp_time integer
--;
alter table tbalertgrp add column grp_repeat integer default 0
--;
alter table tbalertgrp add column grp_confirm integer default 0
--;
alter table tbalertgrp add column grp_notify_resolve integer default 0
--;
alter table tbalert add column alr_key text
--;
alter table tbalert add column alr_count integer default 1
--;
alter table tbalert add column alr_round integer default 0
--;
alter table tbalert add column alr_sts text
--;
create index tbalert_key on tbalert (grp_code, alr_key)
--;
alter table tboutqueue add column msgcreated text
--;
alter table tboutqueue add column msgclaim text
--;
alter table tboutqueue add column msgclaimed text
--;
create table tbservers ( srv_id text not null primary key, srv_host text, srv_pid integer, srv_started text, srv_seen text, srv_leader integer default 0)
--;
alter table tboutqueue add column msgchannel text
--;
alter table tbsent add column msgmodem text
--;
create table tbintemp_new (msgfrom text not null, msgcontent text, msgtype integer, msgreqtype integer, msgmodem text)
--;
insert into tbintemp_new (msgfrom,msgcontent,msgtype,msgreqtype) select msgfrom,msgcontent,msgtype,msgreqtype from tbintemp
--;
drop table tbintemp
--;
alter table tbintemp_new rename to tbintemp
--;
create unique index tbintemp_sender on tbintemp (msgfrom, msgmodem)
--;
alter table tbservers add column srv_beat integer
--;
alter table tboutqueue add column msgclaimlast text
--;
create table tblead (lead_key integer primary key, lead_epoch integer not null, lead_holder text)
--;
insert into tblead (lead_key, lead_epoch) values (1, 0)
--;
create table tbtimeshift (shift_key text not null primary key, shift_seconds integer, shift_at text)
--;
create table tbperson (per_id integer not null primary key, per_name text collate nocase unique)
--;
create table tbcontact (per_id integer not null, cnt_pos integer not null, cnt_kind text not null, cnt_value text not null, unique (per_id, cnt_kind, cnt_value))
--;
create index tbcontact_value on tbcontact (cnt_value)
--;
alter table tbalertusr add column per_id integer
--;
insert into tbperson (per_id, per_name) select row_number() over (order by m), case when count(nm) over (partition by lower(nm)) > 1 then nm || ' (' || m || ')' else nm end from (select usr_mobile as m, max(nullif(usr_name, '')) as nm from tbalertusr where usr_mobile <> '' group by usr_mobile) x
--;
insert into tbcontact (per_id, cnt_pos, cnt_kind, cnt_value) select row_number() over (order by usr_mobile), 1, 'sms', usr_mobile from tbalertusr where usr_mobile <> '' group by usr_mobile
--;
update tbalertusr set per_id = (select c.per_id from tbcontact c where c.cnt_kind = 'sms' and c.cnt_value = tbalertusr.usr_mobile)
--;
create table tbclient (cli_id integer not null primary key, cli_address text not null unique, cli_name text, cli_token text, cli_groups text, cli_rate integer default 0)
--;
insert into tbclient (cli_id, cli_address) select row_number() over (order by IP11, IP21, IP31, IP41), IP11 || '.' || IP21 || '.' || IP31 || '.' || IP41 from (select distinct IP11, IP21, IP31, IP41 from tbIPAllowed) x
--;
alter table tbalert add column alr_client integer
--;
alter table tboutqueue add column msggroup text
--;
alter table tboutqueue add column msgturn integer default 1
--;
create index tboutqueue_turn on tboutqueue (msgoutpri, msgturn, msgout)
--;
create index tbalertlvl_rsp on tbalertlvl (rsp_code)
--;
create index tbsent_rsp on tbsent (rsp_code)
--;
create index tboutqueue_rsp on tboutqueue (rsp_code)
--;
create table tbwrongcode (wc_sender text not null, wc_at integer not null)
--;
create index tbwrongcode_sender on tbwrongcode (wc_sender, wc_at)
--;
create index tbwrongcode_at on tbwrongcode (wc_at)
--;
create table tbintegration (int_id integer not null primary key, int_name text collate nocase not null unique, int_group text collate nocase not null, int_kind text not null, int_key text not null unique, int_rate integer default 0, int_created text default (Now()))
--;
create table tbheartbeat (hb_name text collate nocase not null primary key, hb_group text collate nocase not null, hb_every integer not null, hb_last integer, hb_missed integer, hb_created text default (Now()))
--;
alter table tbalert add column alr_priority integer
--;
alter table tbalertlvl add column lvl_ack_by text
--;
alter table tbalertlvl add column lvl_ack_via text
--;
create index tbalertnew_alert on tbalertnew (alr_code)
--;
create index tboutqueue_group on tboutqueue (msggroup, msgturn)
--;
create table tbrotation (rot_id integer not null primary key, rot_name text collate nocase not null unique, rot_zone text not null, rot_kind text not null, rot_length integer not null, rot_start text not null, rot_hold_per integer, rot_hold_until integer, rot_created text default (Now()))
--;
create table tbrotmember (rot_id integer not null, rm_pos integer not null, per_id integer not null, primary key (rot_id, rm_pos))
--;
create table tbschedule (sch_id integer not null primary key, sch_name text collate nocase not null unique, sch_zone text not null, sch_notices integer default 0, sch_noticed integer, sch_created text default (Now()))
--;
create table tbschedrule (sch_id integer not null, sr_pos integer not null, sr_days integer not null, sr_start text not null, sr_end text not null, per_id integer, rot_id integer, primary key (sch_id, sr_pos))
--;
create table tboverride (ovr_id integer not null primary key, sch_id integer not null, ovr_kind text not null, ovr_start integer not null, ovr_end integer not null, per_id integer not null, ovr_with integer, ovr_reason text, ovr_by text, ovr_created text default (Now()))
--;
create index tboverride_sch on tboverride (sch_id, ovr_end)
--;
create table tblvltarget (grp_code text collate nocase not null, usr_lvl integer not null, tg_pos integer not null, per_id integer, sch_id integer, rot_id integer, primary key (grp_code, usr_lvl, tg_pos))
--;
create table tbmaint (mnt_id integer not null primary key, grp_code text collate nocase not null, mnt_start integer not null, mnt_end integer not null, mnt_reason text, mnt_by text, mnt_weekly integer default 0, mnt_drop integer default 0, mnt_created text default (Now()))
--;
create index tbmaint_grp on tbmaint (grp_code)
--;
alter table tbalertlvl add column lvl_paged text
--;
alter table tbalert add column alr_hold integer
--;
create table tbschema (version integer not null primary key, applied_at text)
--;
insert into tbschema (version, applied_at) values (1, null)
--;
insert into tbschema (version, applied_at) values (2, null)
--;
insert into tbschema (version, applied_at) values (3, null)
--;
insert into tbschema (version, applied_at) values (4, null)
--;
insert into tbschema (version, applied_at) values (5, null)
--;
insert into tbschema (version, applied_at) values (6, null)
--;
insert into tbschema (version, applied_at) values (7, null)
--;
insert into tbschema (version, applied_at) values (8, null)
--;
insert into tbschema (version, applied_at) values (9, null)
--;
insert into tbschema (version, applied_at) values (10, null)
--;
insert into tbschema (version, applied_at) values (11, null)
--;
insert into tbschema (version, applied_at) values (12, null)
--;
insert into tbschema (version, applied_at) values (13, null)
--;
insert into tbschema (version, applied_at) values (14, null)
--;
insert into tbschema (version, applied_at) values (15, null)
--;
insert into tbschema (version, applied_at) values (16, null)
--;
insert into tbschema (version, applied_at) values (17, null)
--;
insert into tbschema (version, applied_at) values (18, null)
--;
insert into tbschema (version, applied_at) values (19, null)
--;
insert into tbschema (version, applied_at) values (20, null)
--;
