-- Quorvel Desktop local database.
-- Safe to run on every installation: each table is created only when missing,
-- and no statement drops, empties or alters a table or touches a row.

CREATE TABLE IF NOT EXISTS tbl_Settings (
    i_Id INTEGER PRIMARY KEY,
    s_HostingUrl TEXT,
    s_FolderPath TEXT,
    s_Username TEXT,
    s_DeviceId TEXT,
    d_LastRemoteSyncTimestamp TEXT
);

-- The column order is relied upon: whole rows are read by position.
-- AUTOINCREMENT keeps a removed record's id (and its history) from passing to a new file.
CREATE TABLE IF NOT EXISTS tbl_FileMetadata (
    i_Id INTEGER PRIMARY KEY AUTOINCREMENT,
    s_Name TEXT,
    s_Hash TEXT,
    s_Type TEXT,
    s_RelativePath TEXT,
    i_SizeBytes INTEGER,
    d_LastModified TEXT,
    b_Deleted INTEGER,
    d_PauseExpiration TEXT,
    b_ChangedDuringPause INTEGER,
    i_ServerFileId INTEGER,
    UNIQUE (s_Name, s_RelativePath)
);

CREATE TABLE IF NOT EXISTS tbl_FileLogs (
    i_Id INTEGER PRIMARY KEY AUTOINCREMENT,
    i_FileMetadataId INTEGER,
    d_Timestamp TEXT,
    s_Action TEXT,
    s_Message TEXT
);

-- The engine reads a file's newest log rows of one action, and every file's recent rows of
-- one action, for each file it sorts; without these each such read scans the whole log.
CREATE INDEX IF NOT EXISTS idx_FileLogs_FileActionTime ON tbl_FileLogs (i_FileMetadataId, s_Action, d_Timestamp);
CREATE INDEX IF NOT EXISTS idx_FileLogs_ActionTime ON tbl_FileLogs (s_Action, d_Timestamp);

-- The server-to-local pass looks every server entry up by its server id.
CREATE INDEX IF NOT EXISTS idx_FileMetadata_ServerFileId ON tbl_FileMetadata (i_ServerFileId);
