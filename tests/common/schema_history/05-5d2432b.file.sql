create table tbnumbers ( msgcode integer, incode integer, outcode integer)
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
create table tbaddrs ( addrno text, addrnam1 text, addrnam2 text)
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
alter table tboutqueue add column msgcreated text
--;
