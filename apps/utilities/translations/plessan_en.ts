<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Plessan</name>
    <message>
        <source>Input Files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Output Files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Conversion progress</source>
        <translation>Progress</translation>
    </message>
    <message>
        <source>Select jpg Files (Support Multiple Selection)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>jpg File(*.jpg)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>inf file is missing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> The corresponding inf file is missing. Please ensure that the jpg file and inf file with the same name are placed in the same folder.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File Conversion Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> Conversion Error: </source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PlessanClass</name>
    <message>
        <source>Plessan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择文件</source>
        <translation>Select Files</translation>
    </message>
    <message>
        <source>开始处理</source>
        <translation>Start Processing</translation>
    </message>
</context>
</TS>
