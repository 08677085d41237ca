-- Base schema of the 岚禾系统 registry database (structure only)
--
-- Database: velso
-- ------------------------------------------------------
--
-- Household numbers, ID-card numbers, doorplates and user names compare byte
-- for byte, trailing blanks included (the MariaDB collation below; the server
-- converts these columns on MySQL, whose binary collation has another name).

/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;
/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;
/*!50503 SET NAMES utf8mb4 */;
/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;
/*!40103 SET TIME_ZONE='+00:00' */;
/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;
/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;
/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;
/*!40111 SET @OLD_SQL_NOTES=@@SQL_NOTES, SQL_NOTES=0 */;

--
-- Table structure for table `users`
--

DROP TABLE IF EXISTS `users`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `users` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `username` varchar(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL COMMENT '登录账号',
  `password_hash` varchar(255) NOT NULL COMMENT 'bcrypt 哈希',
  `display_name` varchar(64) NOT NULL DEFAULT '' COMMENT '姓名',
  `role` varchar(16) NOT NULL DEFAULT 'staff' COMMENT 'admin/staff/viewer',
  `status` tinyint NOT NULL DEFAULT '1' COMMENT '1 启用 0 停用',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  `committee_member_id` int unsigned DEFAULT NULL COMMENT '绑定村干部',
  `is_reimburse_clerk` tinyint(1) NOT NULL DEFAULT '0' COMMENT '报账员',
  `portal_pin_hash` varchar(255) NOT NULL DEFAULT '' COMMENT '账本/报账二次密码',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_username` (`username`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='系统用户';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `app_settings`
--

DROP TABLE IF EXISTS `app_settings`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `app_settings` (
  `k` varchar(64) NOT NULL,
  `v` text,
  PRIMARY KEY (`k`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='系统设置';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `op_logs`
--

DROP TABLE IF EXISTS `op_logs`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `op_logs` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `user_id` int DEFAULT NULL,
  `action` varchar(32) NOT NULL DEFAULT '',
  `target_type` varchar(32) NOT NULL DEFAULT '',
  `target_id` int DEFAULT NULL,
  `detail` varchar(500) NOT NULL DEFAULT '',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_created_at` (`created_at`),
  KEY `idx_user` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='操作日志';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `houses`
--

DROP TABLE IF EXISTS `houses`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `houses` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `building` varchar(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '' COMMENT '楼栋/片区',
  `unit` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '' COMMENT '单元',
  `room_no` varchar(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '' COMMENT '门牌号',
  `address` varchar(255) NOT NULL DEFAULT '' COMMENT '地址',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `lat` decimal(10,7) DEFAULT NULL COMMENT '纬度',
  `lng` decimal(10,7) DEFAULT NULL COMMENT '经度',
  PRIMARY KEY (`id`),
  KEY `idx_building` (`building`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='房屋';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `households`
--

DROP TABLE IF EXISTS `households`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `households` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `house_id` int DEFAULT NULL COMMENT '房屋',
  `household_no` varchar(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '' COMMENT '户号',
  `head_name` varchar(64) NOT NULL DEFAULT '' COMMENT '户主姓名',
  `land_area` decimal(16,6) NOT NULL DEFAULT '0.000000' COMMENT '户主耕地面积(亩)',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `group_id` int DEFAULT NULL COMMENT '村民小组',
  `actual_address` varchar(255) NOT NULL DEFAULT '' COMMENT '实际居住地址',
  `is_vacant` tinyint(1) NOT NULL DEFAULT '0' COMMENT '空挂户',
  `is_separated` tinyint(1) NOT NULL DEFAULT '0' COMMENT '人户分离',
  `deleted_at` datetime DEFAULT NULL COMMENT '移入回收站时间',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_group` (`group_id`),
  KEY `idx_house` (`house_id`),
  KEY `idx_deleted` (`deleted_at`),
  KEY `idx_household_no` (`household_no`),
  KEY `idx_group_no` (`group_id`,`household_no`),
  KEY `idx_house_deleted` (`house_id`,`deleted_at`),
  KEY `idx_group_deleted` (`group_id`,`deleted_at`),
  KEY `idx_group_deleted_no` (`group_id`,`deleted_at`,`household_no`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='户籍户';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `residents`
--

DROP TABLE IF EXISTS `residents`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `residents` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `household_id` int DEFAULT NULL COMMENT '户籍户，空为无户',
  `name` varchar(64) NOT NULL COMMENT '姓名',
  `id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '' COMMENT '身份证号',
  `phone` varchar(32) DEFAULT '' COMMENT '联系电话',
  `gender` varchar(8) NOT NULL DEFAULT '未知' COMMENT '男/女/未知',
  `birth_date` date DEFAULT NULL,
  `relation` varchar(32) NOT NULL DEFAULT '' COMMENT '与户主关系',
  `ethnicity` varchar(32) NOT NULL DEFAULT '' COMMENT '民族',
  `education` varchar(32) NOT NULL DEFAULT '' COMMENT '文化程度',
  `identity_info` varchar(255) NOT NULL DEFAULT '' COMMENT '身份信息',
  `work_info` varchar(255) NOT NULL DEFAULT '' COMMENT '工作信息',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `life_status` varchar(16) DEFAULT '在世' COMMENT '在世/去世',
  `death_date` date DEFAULT NULL,
  `death_cause` varchar(255) NOT NULL DEFAULT '',
  `death_remark` varchar(500) NOT NULL DEFAULT '',
  `last_household_id` int DEFAULT NULL COMMENT '去世时所在户',
  `deleted_at` datetime DEFAULT NULL COMMENT '移入回收站时间',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_household` (`household_id`),
  KEY `idx_deleted_household` (`deleted_at`,`household_id`),
  KEY `idx_id_card` (`id_card`),
  KEY `idx_name` (`name`),
  KEY `idx_deleted_life` (`deleted_at`,`life_status`),
  KEY `idx_last_household` (`last_household_id`),
  KEY `idx_household_relation` (`household_id`,`relation`,`deleted_at`,`life_status`),
  KEY `idx_created_deleted` (`created_at`,`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='居民';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `veterans`
--

DROP TABLE IF EXISTS `veterans`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `veterans` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `resident_id` int DEFAULT NULL,
  `name` varchar(64) NOT NULL DEFAULT '',
  `id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '',
  `phone` varchar(32) DEFAULT '',
  `gender` varchar(8) NOT NULL DEFAULT '未知',
  `service_status` varchar(20) NOT NULL DEFAULT '退役军人' COMMENT '退役军人/现役军人',
  `enlist_date` date DEFAULT NULL COMMENT '入伍时间',
  `discharge_date` date DEFAULT NULL COMMENT '退伍时间',
  `military_type` varchar(64) NOT NULL DEFAULT '' COMMENT '军种',
  `rank_title` varchar(64) NOT NULL DEFAULT '' COMMENT '军衔/职务',
  `disability_level` varchar(32) NOT NULL DEFAULT '' COMMENT '伤残等级',
  `merit_info` varchar(500) NOT NULL DEFAULT '' COMMENT '立功受奖',
  `address` varchar(255) NOT NULL DEFAULT '',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_resident` (`resident_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='退役军人';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `party_members`
--

DROP TABLE IF EXISTS `party_members`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `party_members` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `resident_id` int DEFAULT NULL,
  `name` varchar(64) NOT NULL DEFAULT '',
  `id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '',
  `phone` varchar(32) DEFAULT '',
  `gender` varchar(8) NOT NULL DEFAULT '未知',
  `party_branch` varchar(100) NOT NULL DEFAULT '' COMMENT '所在支部',
  `join_date` date DEFAULT NULL COMMENT '入党时间',
  `party_status` varchar(32) NOT NULL DEFAULT '正式党员',
  `duty` varchar(100) NOT NULL DEFAULT '' COMMENT '党内职务',
  `address` varchar(255) NOT NULL DEFAULT '',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `party_branch_id` int DEFAULT NULL,
  `apply_date` date DEFAULT NULL,
  `activist_date` date DEFAULT NULL,
  `probation_date` date DEFAULT NULL,
  `confirmation_date` date DEFAULT NULL,
  `introducer` varchar(100) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_resident` (`resident_id`),
  KEY `idx_branch` (`party_branch_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='党员';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `dibao_households`
--

DROP TABLE IF EXISTS `dibao_households`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `dibao_households` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `household_id` int DEFAULT NULL,
  `head_name` varchar(64) NOT NULL DEFAULT '',
  `id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '',
  `phone` varchar(32) DEFAULT '',
  `member_count` int NOT NULL DEFAULT '1' COMMENT '保障人数',
  `category` varchar(64) NOT NULL DEFAULT '' COMMENT '低保类别',
  `monthly_amount` decimal(12,2) NOT NULL DEFAULT '0.00' COMMENT '月保障金',
  `start_date` date DEFAULT NULL,
  `address` varchar(255) NOT NULL DEFAULT '',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_household` (`household_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='低保户';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `tekun_households`
--

DROP TABLE IF EXISTS `tekun_households`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `tekun_households` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `household_id` int DEFAULT NULL,
  `head_name` varchar(64) NOT NULL DEFAULT '',
  `id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '',
  `phone` varchar(32) DEFAULT '',
  `support_type` varchar(64) NOT NULL DEFAULT '' COMMENT '供养方式',
  `monthly_amount` decimal(12,2) NOT NULL DEFAULT '0.00',
  `start_date` date DEFAULT NULL,
  `address` varchar(255) NOT NULL DEFAULT '',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_household` (`household_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='特困户';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `disabled_persons`
--

DROP TABLE IF EXISTS `disabled_persons`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `disabled_persons` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `resident_id` int DEFAULT NULL,
  `name` varchar(64) NOT NULL DEFAULT '',
  `id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '',
  `phone` varchar(32) DEFAULT '',
  `gender` varchar(8) NOT NULL DEFAULT '未知',
  `disability_type` varchar(64) NOT NULL DEFAULT '' COMMENT '残疾类别',
  `disability_level` varchar(32) NOT NULL DEFAULT '' COMMENT '残疾等级',
  `certificate_no` varchar(64) NOT NULL DEFAULT '' COMMENT '残疾证号',
  `nursing_amount` decimal(12,2) NOT NULL DEFAULT '0.00' COMMENT '护理补贴',
  `living_amount` decimal(12,2) NOT NULL DEFAULT '0.00' COMMENT '生活补贴',
  `address` varchar(255) NOT NULL DEFAULT '',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_resident` (`resident_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='残疾人';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `village_groups`
--

DROP TABLE IF EXISTS `village_groups`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `village_groups` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `name` varchar(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',
  `code` varchar(32) NOT NULL DEFAULT '',
  `sort_order` int NOT NULL DEFAULT '0',
  `leader_name` varchar(64) NOT NULL DEFAULT '' COMMENT '组长',
  `phone` varchar(32) DEFAULT '',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='村民小组';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `resident_benefits`
--

DROP TABLE IF EXISTS `resident_benefits`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `resident_benefits` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `resident_id` int DEFAULT NULL,
  `household_id` int DEFAULT NULL,
  `id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '',
  `name` varchar(64) NOT NULL DEFAULT '',
  `benefit_type` varchar(32) NOT NULL DEFAULT 'other',
  `benefit_label` varchar(64) NOT NULL DEFAULT '',
  `category` varchar(255) NOT NULL DEFAULT '',
  `amount` decimal(12,2) DEFAULT NULL,
  `unit` varchar(16) NOT NULL DEFAULT '' COMMENT '如 元/月',
  `start_date` date DEFAULT NULL,
  `end_date` date DEFAULT NULL COMMENT '空为仍在享受',
  `year` int DEFAULT NULL,
  `source` varchar(16) NOT NULL DEFAULT 'manual' COMMENT 'manual/import/system',
  `source_ref` varchar(100) NOT NULL DEFAULT '' COMMENT '来源表:行号',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_resident` (`resident_id`),
  KEY `idx_id_card` (`id_card`),
  KEY `idx_household` (`household_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='居民享受待遇';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `resident_links`
--

DROP TABLE IF EXISTS `resident_links`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `resident_links` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `resident_id` int DEFAULT NULL,
  `related_id` int DEFAULT NULL,
  `relation` varchar(32) NOT NULL DEFAULT '' COMMENT '对方是本人的何种关系',
  `household_id` int DEFAULT NULL,
  `remark` varchar(500) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_resident` (`resident_id`),
  KEY `idx_related` (`related_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='家庭关系';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `visit_records`
--

DROP TABLE IF EXISTS `visit_records`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `visit_records` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `household_id` int DEFAULT NULL,
  `resident_id` int DEFAULT NULL,
  `visit_date` date DEFAULT NULL,
  `visit_type` varchar(32) NOT NULL DEFAULT '巡查',
  `reason` varchar(2000) NOT NULL DEFAULT '',
  `result` varchar(2000) NOT NULL DEFAULT '',
  `next_follow_date` date DEFAULT NULL COMMENT '下次回访日期',
  `staff_name` varchar(64) NOT NULL DEFAULT '',
  `user_id` int DEFAULT NULL,
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_household` (`household_id`),
  KEY `idx_resident` (`resident_id`),
  KEY `idx_visit_date` (`visit_date`),
  KEY `idx_next_follow_date` (`next_follow_date`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='走访记录';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `change_logs`
--

DROP TABLE IF EXISTS `change_logs`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `change_logs` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `entity_type` varchar(16) NOT NULL DEFAULT '' COMMENT 'resident/household',
  `entity_id` int DEFAULT NULL,
  `action` varchar(32) NOT NULL DEFAULT '',
  `field_name` varchar(64) NOT NULL DEFAULT '',
  `old_value` varchar(500) NOT NULL DEFAULT '',
  `new_value` varchar(500) NOT NULL DEFAULT '',
  `detail` varchar(500) NOT NULL DEFAULT '',
  `user_id` int DEFAULT NULL,
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_entity` (`entity_type`,`entity_id`),
  KEY `idx_created_at` (`created_at`),
  KEY `idx_type` (`entity_type`),
  KEY `idx_action` (`action`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='变更记录';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `attachments`
--

DROP TABLE IF EXISTS `attachments`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `attachments` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `entity_type` varchar(16) NOT NULL DEFAULT '' COMMENT 'resident/household/house/visit',
  `entity_id` int DEFAULT NULL,
  `category` varchar(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',
  `file_name` varchar(255) NOT NULL DEFAULT '',
  `stored_name` varchar(255) NOT NULL DEFAULT '',
  `mime_type` varchar(100) NOT NULL DEFAULT '',
  `file_size` bigint NOT NULL DEFAULT '0',
  `user_id` int DEFAULT NULL,
  `remark` varchar(255) NOT NULL DEFAULT '',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_entity` (`entity_type`,`entity_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='附件';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `notices`
--

DROP TABLE IF EXISTS `notices`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `notices` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `title` varchar(200) NOT NULL DEFAULT '',
  `content` text,
  `is_pinned` tinyint(1) NOT NULL DEFAULT '0',
  `status` tinyint NOT NULL DEFAULT '1' COMMENT '1 发布 0 草稿',
  `user_id` int DEFAULT NULL,
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='通知';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `grids`
--

DROP TABLE IF EXISTS `grids`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `grids` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `name` varchar(64) NOT NULL DEFAULT '',
  `code` varchar(32) NOT NULL DEFAULT '',
  `buildings` varchar(2000) NOT NULL DEFAULT '' COMMENT '楼栋，逗号分隔',
  `leader_user_id` int DEFAULT NULL,
  `leader_name` varchar(64) NOT NULL DEFAULT '',
  `phone` varchar(32) DEFAULT '',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='网格';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `grid_buildings`
--

DROP TABLE IF EXISTS `grid_buildings`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `grid_buildings` (
  `grid_id` int NOT NULL,
  `building` varchar(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL,
  UNIQUE KEY `uk_grid_building` (`grid_id`,`building`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='网格楼栋';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `grid_staff`
--

DROP TABLE IF EXISTS `grid_staff`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `grid_staff` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `grid_id` int NOT NULL,
  `user_id` int NOT NULL,
  `is_leader` tinyint(1) NOT NULL DEFAULT '0',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_grid_user` (`grid_id`,`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='网格员';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `disputes`
--

DROP TABLE IF EXISTS `disputes`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `disputes` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `title` varchar(200) NOT NULL DEFAULT '',
  `category` varchar(64) NOT NULL DEFAULT '矛盾调解',
  `content` text,
  `status` varchar(32) NOT NULL DEFAULT '待处理',
  `household_id` int DEFAULT NULL,
  `resident_id` int DEFAULT NULL,
  `grid_id` int DEFAULT NULL,
  `contact_name` varchar(64) NOT NULL DEFAULT '',
  `contact_phone` varchar(32) DEFAULT '',
  `handler_name` varchar(64) NOT NULL DEFAULT '',
  `result` varchar(2000) NOT NULL DEFAULT '',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `occur_date` date DEFAULT NULL,
  `close_date` date DEFAULT NULL,
  `user_id` int DEFAULT NULL,
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_grid` (`grid_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='矛盾纠纷';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `head_onecards`
--

DROP TABLE IF EXISTS `head_onecards`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `head_onecards` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `household_id` int DEFAULT NULL,
  `resident_id` int DEFAULT NULL COMMENT '关联居民',
  `group_name` varchar(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',
  `head_name` varchar(64) NOT NULL DEFAULT '',
  `id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '',
  `phone` varchar(32) DEFAULT '',
  `card_no` varchar(64) NOT NULL DEFAULT '',
  `bank_name` varchar(100) NOT NULL DEFAULT '',
  `bank_account` varchar(64) NOT NULL DEFAULT '',
  `issue_date` date DEFAULT NULL,
  `status` varchar(32) NOT NULL DEFAULT '正常',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_household` (`household_id`),
  KEY `idx_hoc_resident` (`resident_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='一卡通';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `farm_subsidies`
--

DROP TABLE IF EXISTS `farm_subsidies`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `farm_subsidies` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `household_id` int DEFAULT NULL,
  `year` int DEFAULT NULL,
  `village` varchar(64) NOT NULL DEFAULT '',
  `group_name` varchar(64) NOT NULL DEFAULT '',
  `household_name` varchar(64) NOT NULL DEFAULT '',
  `id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '',
  `phone` varchar(32) DEFAULT '',
  `land_area` decimal(16,6) NOT NULL DEFAULT '0.000000',
  `plant_area` decimal(16,6) NOT NULL DEFAULT '0.000000',
  `early_rice` decimal(16,6) NOT NULL DEFAULT '0.000000',
  `middle_rice` decimal(16,6) NOT NULL DEFAULT '0.000000',
  `late_rice` decimal(16,6) NOT NULL DEFAULT '0.000000',
  `ratoon_rice` decimal(16,6) NOT NULL DEFAULT '0.000000',
  `planter_name` varchar(255) NOT NULL DEFAULT '',
  `subsidy_amount` decimal(12,2) NOT NULL DEFAULT '0.00',
  `remark` varchar(1000) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_household` (`household_id`),
  KEY `idx_year` (`year`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='种田补贴（旧）';
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Table structure for table `id_documents`
--

DROP TABLE IF EXISTS `id_documents`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `id_documents` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `resident_id` int DEFAULT NULL,
  `doc_type` varchar(32) NOT NULL DEFAULT '',
  `doc_no` varchar(64) NOT NULL DEFAULT '',
  `file_name` varchar(255) NOT NULL DEFAULT '',
  `stored_name` varchar(255) NOT NULL DEFAULT '',
  `remark` varchar(500) NOT NULL DEFAULT '',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_resident` (`resident_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='证件资料（旧）';
/*!40101 SET character_set_client = @saved_cs_client */;

/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;

/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;
/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;
/*!40014 SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS */;
/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;
/*!40101 SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS */;
/*!40101 SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION */;
/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */;

-- Dump completed
